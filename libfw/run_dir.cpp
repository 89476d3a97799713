// SPDX-License-Identifier: GPL-2.0-or-later
// The updater's own directory under /run: the per-card and per-bridge locks
// and the reset journals. Only root may create or change anything in it, so
// nobody else can hold a card's lock, plant a journal, or read one that a
// run left behind. A reboot clears /run, and resets the cards anyway.
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

const char run_dir[] = "/run/velmora_fw_updater";

int open_run_dir(bool create)
{
    if (create && mkdir(run_dir, 0700) < 0 && errno != EEXIST)
        return -errno;
    int dir = open(run_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -errno;
    struct stat st;
    if (fstat(dir, &st) < 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        close(dir);
        return -EPERM;
    }
    return dir;
}

int open_run_dir_or_refuse()
{
    int dir = open_run_dir(true);
    if (dir >= 0)
        return dir;
    if (dir == -EPERM && geteuid() == 0)
        fw_err("%s is not root's alone (owner root, writable by root only)\n", run_dir);
    else if (dir == -EACCES || dir == -EPERM)
        fw_err("cannot use %s: %s; run it as root: sudo %s ...\n", run_dir, strerror(-dir),
               program_name);
    else
        fw_err("cannot use %s: %s\n", run_dir, strerror(-dir));
    return dir;
}
