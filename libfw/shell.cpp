// SPDX-License-Identifier: GPL-2.0-or-later
// Running shell commands: queries whose output is read back, and commands
// that change something, which a dry run only shows.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal.h"

int verbose;
int dry_run;

// Starts "sh -c cmd", its standard output on out (ours when out is -1).
// Not popen or system: while signals are held, the command must not be
// stopped halfway (a removal or a rescan cut short), nor take the keys
// that stop us. So it ignores the held signals, which, unlike a blocked
// mask, the shell and sudo pass on; and it runs in a session of its own,
// without our terminal: a Ctrl-C or Ctrl-Z typed there reaches us, never
// the command, and a sudo that runs its command on a pseudo-terminal of its
// own (use_pty) finds no terminal of ours to take the keys from. And system
// would briefly ignore SIGINT in this process, which discards one already
// held.
static pid_t start_shell(const char *cmd, int out)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (out == STDOUT_FILENO)
        fcntl(out, F_SETFD, 0);
    else if (out >= 0)
        dup2(out, STDOUT_FILENO);
    if (signals_held()) {
        ignore_held_signals();
        setsid();
        int null = open("/dev/null", O_RDONLY);
        if (null > 0) {
            dup2(null, STDIN_FILENO);
            close(null);
        }
    }
    execl("/bin/sh", "sh", "-c", cmd, static_cast<char *>(nullptr));
    _exit(127);
}

// The command's wait status, or -1.
static int wait_shell(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

// A command whose output is read: the reading end and the process.
struct command_pipe {
    FILE *fp;
    pid_t pid;
};

static bool open_command(const char *cmd, command_pipe *c)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0)
        return false;
    c->pid = start_shell(cmd, fds[1]);
    close(fds[1]);
    c->fp = c->pid < 0 ? nullptr : fdopen(fds[0], "r");
    if (c->fp)
        return true;
    close(fds[0]);
    if (c->pid > 0)
        wait_shell(c->pid);
    return false;
}

static void close_command(command_pipe *c)
{
    // A pipe we only read from: closing it cannot lose anything.
    (void)fclose(c->fp);
    wait_shell(c->pid);
}

// Reads one output line of at most 255 characters into line. The rest of
// a longer line is read and dropped, so it cannot pose as a line of its own.
static bool read_line(FILE *fp, char line[CMD_LINE_LEN])
{
    if (!fgets(line, CMD_LINE_LEN, fp))
        return false;
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] != '\n') {
        int c;
        while ((c = fgetc(fp)) != EOF && c != '\n')
            ;
    }
    return true;
}

// The line's first word: leading spaces skipped, up to the next space, the
// line end not included.
static void first_word(const char *line, const char **word, size_t *len)
{
    while (*line == ' ')
        line++;
    size_t n = strcspn(line, " ");
    if (n > 0 && line[n - 1] == '\n')
        n--;
    *word = line;
    *len = n;
}

int find_device_list(const char *cmd, dev_path_list list, path_filter keep, const void *ctx)
{
    command_pipe c;
    if (!open_command(cmd, &c)) {
        fw_err("popen() failed\n");
        return -EFAULT;
    }
    char line[CMD_LINE_LEN];
    int count = 0;
    while (read_line(c.fp, line)) {
        if (line[0] == '\0') {
            fw_err("fgets failed\n");
            close_command(&c);
            return 0;
        }
        const char *word;
        size_t len;
        first_word(line, &word, &len);
        // A list holds 16 paths of at most 31 characters; later lines are
        // read to the end and dropped, a longer path is skipped whole
        // rather than cut into the name of some other node.
        if (count == DEV_LIST_ENTRIES || len >= DEV_PATH_LEN)
            continue;
        char path[DEV_PATH_LEN];
        memcpy(path, word, len);
        path[len] = '\0';
        if (keep && !keep(path, ctx))
            continue;
        memcpy(list[count], path, len + 1);
        count++;
    }
    close_command(&c);
    return count;
}

int find_device_list(const char *cmd, dev_path_list list)
{
    return find_device_list(cmd, list, nullptr, nullptr);
}

int exec_query(const char *cmd, char *out, bool report)
{
    if (verbose)
        fw_info("%s\n", cmd);
    command_pipe c;
    if (!open_command(cmd, &c)) {
        fw_error_at("exec_cmd", __LINE__, "popen() failed\n");
        return -EFAULT;
    }
    char line[CMD_LINE_LEN];
    if (!fgets(line, sizeof(line), c.fp)) {
        if (report)
            fw_error_at("exec_cmd", __LINE__, "fgets error\n");
        close_command(&c);
        return -EFAULT;
    }
    close_command(&c);
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
    memcpy(out, line, strlen(line) + 1);
    return 0;
}

int exec_cmd(const char *cmd, char *out)
{
    return exec_query(cmd, out, true);
}

int exec_system(const char *cmd)
{
    if (dry_run) {
        fw_info("skipping: %s\n", cmd);
        return 0;
    }
    if (verbose)
        fw_info("%s\n", cmd);
    pid_t pid = start_shell(cmd, -1);
    int status = pid < 0 ? -1 : wait_shell(pid);
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

void str_cut(char *text, int start, int len)
{
    int n = static_cast<int>(strlen(text));
    if (len < 0 || start + len > n)
        len = n - start;
    memmove(text + start, text + start + len, static_cast<size_t>(n - start - len) + 1);
}
