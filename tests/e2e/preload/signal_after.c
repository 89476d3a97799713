// Preloaded into the updater by the signal and lock suites: makes the
// program send itself a signal right after its Nth management command of
// one opcode (SIGNAL_AFTER=OPCODE,N,SIGNO), and aborts it when a card
// request goes through a descriptor that a command started meanwhile would
// inherit. Every request goes on to the real ioctl.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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
