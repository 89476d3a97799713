// SPDX-License-Identifier: GPL-2.0-or-later
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "libfw.h"
#include "revision.h"

const char *program_name = "";
char first_error[256];

// The standard output the program started with, once --json moved the
// messages to standard error; -1 before.
static int json_fd = -1;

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
    // The first error names the cause; later ones are what it led to.
    if (first_error[0] == '\0') {
        va_start(ap, fmt);
        vsnprintf(first_error, sizeof(first_error), fmt, ap);
        va_end(ap);
        first_error[strcspn(first_error, "\r\n")] = '\0';
    }
}

void json_output_begin()
{
    if (json_fd >= 0)
        return;
    fflush(stdout);
    json_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (json_fd >= 0)
        dup2(STDERR_FILENO, STDOUT_FILENO);
}

static void write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

int json_output_fd()
{
    return json_fd >= 0 ? json_fd : STDOUT_FILENO;
}

void json_emit(const json_doc *j)
{
    int fd = json_output_fd();
    static const char too_long[] = "{\"error\":\"the report does not fit its buffer\"}\n";
    if (j->overflow || j->depth != 0) {
        write_all(fd, too_long, sizeof(too_long) - 1);
        return;
    }
    write_all(fd, j->text, j->len);
    write_all(fd, "\n", 1);
}

void print_banner()
{
    // Unbuffered, so that our lines, the DMA errors on standard error and
    // the output of the shell commands we start appear in the order they
    // happen, also when standard output is a pipe or a file.
    setvbuf(stdout, nullptr, _IONBF, 0);
    printf("%s: built @ %s, v%s\n\n", program_name, FW_SOURCE_REVISION, FW_TOOLS_VERSION);
}

bool json_mode(int argc, char **argv, const char *other)
{
    bool json = option_given(argc, argv, "--json");
    if (json || (other && option_given(argc, argv, other)))
        json_output_begin();
    return json;
}

bool option_given(int argc, char **argv, const char *option)
{
    for (int i = 1; i < argc; i++) {
        size_t n = strlen(argv[i]);
        if (strcmp(argv[i], "--") == 0)
            break;
        if (n >= 3 && strncmp(argv[i], option, n) == 0)
            return true;
    }
    return false;
}
