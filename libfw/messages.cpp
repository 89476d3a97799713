// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstdarg>
#include <cstdio>

#include "libfw.h"
#include "revision.h"

const char *program_name = "";

void fw_init(const char *name)
{
    program_name = name;
}

int fw_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

void fw_error_at(const char *func, int line, const char *fmt, ...)
{
    printf("%s: (E) [%s:%d] ", program_name, func, line);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

void print_banner()
{
    // Unbuffered, so that our lines, the DMA errors on standard error and
    // the output of the shell commands we start appear in the order they
    // happen, also when standard output is a pipe or a file.
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("%s: built @ %s, v%s\n\n", program_name, FW_SOURCE_REVISION, FW_TOOLS_VERSION);
}
