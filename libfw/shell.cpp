// Running shell commands: queries whose output is read back, and commands
// that change something, which a dry run only shows.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>

#include "internal.h"

int verbose;
int dry_run;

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
    // The library's commands run here, from fixed formats and checked names.
    // NOLINTNEXTLINE(cert-env33-c)
    FILE *fp = popen(cmd, "r");
    if (!fp) {
        fw_err("popen() failed\n");
        return -EFAULT;
    }
    char line[CMD_LINE_LEN];
    int count = 0;
    while (read_line(fp, line)) {
        if (line[0] == '\0') {
            fw_err("fgets failed\n");
            pclose(fp);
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
    pclose(fp);
    return count;
}

int find_device_list(const char *cmd, dev_path_list list)
{
    return find_device_list(cmd, list, nullptr, nullptr);
}

int exec_cmd(const char *cmd, char *out)
{
    if (verbose)
        fw_info("%s\n", cmd);
    // The library's commands run here, from fixed formats and checked names.
    // NOLINTNEXTLINE(cert-env33-c)
    FILE *fp = popen(cmd, "r");
    if (!fp) {
        fw_err("popen() failed\n");
        return -EFAULT;
    }
    char line[CMD_LINE_LEN];
    if (!fgets(line, sizeof(line), fp)) {
        fw_err("fgets error\n");
        pclose(fp);
        return -EFAULT;
    }
    pclose(fp);
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        line[n - 1] = '\0';
    memcpy(out, line, strlen(line) + 1);
    return 0;
}

int exec_system(const char *cmd)
{
    if (dry_run) {
        fw_info("skipping: %s\n", cmd);
        return 0;
    }
    if (verbose)
        fw_info("%s\n", cmd);
    // The library's commands run here, from fixed formats and checked names.
    // NOLINTNEXTLINE(cert-env33-c)
    int status = system(cmd);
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
