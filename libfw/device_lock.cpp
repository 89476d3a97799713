// SPDX-License-Identifier: GPL-2.0-or-later
// The per-card lock: one updater at a time on a card, from before its busy
// test to the end of its run. The busy test alone only sees the moment it
// runs, and an updater closes the card's channels before each reset.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

int lock_device(int devnum)
{
    // The card whose lock this process holds. The descriptor stays open
    // until the process ends, which releases the lock, however it ends.
    static int locked_devnum = -1;
    if (locked_devnum == devnum)
        return 0;

    char path[64];
    snprintf(path, sizeof(path), "/run/lock/velmora_fw_npu%d.lock", devnum);
    // Anyone may create files in /run/lock: never follow a link planted
    // there, and lock nothing but a plain file. The file is never written.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        fw_err("cannot open %s: %s\n", path, strerror(err));
        return -err;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        fw_err("%s is not a regular file\n", path);
        close(fd);
        return -EINVAL;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        int err = errno;
        close(fd);
        if (err == EWOULDBLOCK)
            fw_err("device %d is in use by another %s\n", devnum, program_name);
        else
            fw_err("cannot lock %s: %s\n", path, strerror(err));
        return -err;
    }
    locked_devnum = devnum;
    // The lock lives as long as the process: fd stays open on purpose.
    // cppcheck-suppress resourceLeak
    return 0;
}
