// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into the programs by the signal and lock suites: makes the
// program send itself a signal right after its Nth management command of
// one opcode (SIGNAL_AFTER=OPCODE,N,SIGNO), or right before it writes more
// than 4 KiB at once into a regular file (SIGNAL_IN_WRITE=SIGNO, half of
// the bytes written first), and aborts it when a card request goes through
// a descriptor that a command started meanwhile would inherit. Every call
// goes on to the real one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

ssize_t write(int fd, const void *buf, size_t len)
{
    static ssize_t (*real_write)(int, const void *, size_t);
    if (!real_write)
        real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    const char *in_write = getenv("SIGNAL_IN_WRITE");
    struct stat st;
    if (in_write && len > 4096 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        real_write(fd, buf, len / 2);
        kill(getpid(), atoi(in_write));
    }
    return real_write(fd, buf, len);
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real_ioctl)(int, unsigned long, ...);
    static unsigned seen;
    va_list ap;
    va_start(ap, request);
    unsigned *arg = va_arg(ap, unsigned *);
    va_end(ap);
    if (!real_ioctl)
        real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (((request >> 8) & 0xff) == 'N' && !(fcntl(fd, F_GETFD) & FD_CLOEXEC))
        abort();
    unsigned opcode = request == 0xC02C4E02UL ? arg[0] : 0;
    int rc = real_ioctl(fd, request, arg);
    const char *after = getenv("SIGNAL_AFTER");
    unsigned op, n;
    int signo;
    if (opcode && after && sscanf(after, "%u,%u,%d", &op, &n, &signo) == 3 && opcode == op &&
        ++seen == n)
        kill(getpid(), signo);
    return rc;
}
