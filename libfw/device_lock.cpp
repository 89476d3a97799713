// SPDX-License-Identifier: GPL-2.0-or-later
// Locks in the updater's directory under /run, held to the end of the run
// (closing the descriptor at exit releases them, however the run ends):
//  - per card: one updater at a time on a card, from before its busy test
//    on; the busy test alone only sees the moment it runs, and an updater
//    closes the card's channels before each reset;
//  - per bridge: the look at what sits below a bridge and a reset of its
//    bus never interleave with those of a run on another card below it,
//    which would see this card removed and take the bus for its own.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

// A run holds its card's lock and the locks of the bridges it resets: the
// card's own, and that of a journal it completes, if another.
static const int max_locks = 4;
static struct {
    char name[48];
    int fd;
} held[max_locks];
static int nheld;

static bool is_held(const char *name)
{
    for (int i = 0; i < nheld; i++)
        if (strcmp(held[i].name, name) == 0)
            return true;
    return false;
}

// Opens the lock file NAME in the run directory: a descriptor, or a
// negative errno after reporting.
static int open_lock(const char *name)
{
    int dir = open_run_dir_or_refuse();
    if (dir < 0)
        return dir;
    // Lock files are never written; only root can create them here.
    int fd = openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        close(dir);
        fw_err("cannot open %s/%s: %s\n", run_dir, name, strerror(err));
        return -err;
    }
    close(dir);
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        fw_err("%s/%s is not a regular file\n", run_dir, name);
        close(fd);
        return -EINVAL;
    }
    return fd;
}

// Takes lock NAME, trying for up to `tries` times 100 ms: 0, -EWOULDBLOCK
// when another process holds it still, another negative errno after
// reporting.
static int take_lock(const char *name, int tries)
{
    if (is_held(name))
        return 0;
    if (nheld == max_locks)
        return -ENOLCK;
    int fd = open_lock(name);
    if (fd < 0)
        return fd;
    // The wait is measured by poll, not by a sleep: it is real time
    // whatever clock the card's waits run on.
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) < 0 && errno == EWOULDBLOCK && --tries > 0)
        poll(nullptr, 0, 100);
    if (rc < 0) {
        int err = errno;
        close(fd);
        if (err != EWOULDBLOCK)
            fw_err("cannot lock %s/%s: %s\n", run_dir, name, strerror(err));
        return -err;
    }
    snprintf(held[nheld].name, sizeof(held[nheld].name), "%s", name);
    held[nheld].fd = fd;
    nheld++;
    return 0;
}

int lock_device(int devnum)
{
    char name[32];
    snprintf(name, sizeof(name), "npu%d.lock", devnum);
    int rc = take_lock(name, 1);
    if (rc == -EWOULDBLOCK)
        fw_err("device %d is in use by another %s\n", devnum, program_name);
    return rc;
}

// A reset of another card below the bridge takes seconds (the bus is held
// in reset, released, rescanned, and the card waited for); an update holds
// it for its whole run. After ten seconds the bridge counts as in use.
static const int bridge_lock_tries = 100;

int lock_bridge(const char *bridge)
{
    char name[48];
    snprintf(name, sizeof(name), "bridge-%s.lock", bridge);
    int rc = take_lock(name, bridge_lock_tries);
    if (rc == -EWOULDBLOCK)
        fw_err("bridge %s is in use by another %s\n", bridge, program_name);
    return rc;
}
