// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into the updater by the image suite: plays a writer that
// truncates a file to 4 KiB the moment it is opened by the name in
// SHRINK_ON_OPEN, after the updater checked its size. Every open goes on
// to the real one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int open(const char *path, int flags, ...)
{
    int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT,
                                                                                      "open");
    int fd = real_open(path, flags, 0);
    const char *victim = getenv("SHRINK_ON_OPEN");
    if (fd >= 0 && victim && strcmp(path, victim) == 0 && truncate(path, 4096) != 0)
        abort();
    return fd;
}
