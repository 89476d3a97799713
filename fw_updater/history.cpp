// SPDX-License-Identifier: GPL-2.0-or-later
// The update history and the metrics read from it.
#include "history.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libfw.h"

// The directory's parent, which a distribution always has, is not made.
static const char history_parent[] = "/var/lib";
static const char history_dir_name[] = "velmora-fw";
static const char history_name[] = "history.jsonl";

// Root's alone: a file that another user could swap or fill would let that
// user put lines into what administrators read as the record of the cards.
static bool is_roots(const struct stat &st)
{
    // Only the group and other write bits fail the check; read bits for others are allowed, so a
    // file with mode 0644 owned by root passes.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The history's directory: a descriptor, or -errno after reporting (-ENOENT
// unreported when create is not set and there is none).
static int open_history_dir(bool create)
{
    // The parent is opened once so that the make and the open below both resolve the directory's
    // name against that same descriptor.
    int parent = open(history_parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        int e = errno;
        fw_err("cannot open %s: %s\n", history_parent, strerror(e));
        return -e;
    }
    // An existing entry is accepted here; its type and owner are checked only after it is opened
    // with O_NOFOLLOW, so a pre-made link or foreign directory is still refused.
    if (create && mkdirat(parent, history_dir_name, 0755) < 0 && errno != EEXIST) {
        int e = errno;
        fw_err("cannot make %s/%s: %s\n", history_parent, history_dir_name, strerror(e));
        close(parent);
        return -e;
    }
    int fd = openat(parent, history_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close, which may overwrite it.
    int e = errno;
    close(parent);
    if (fd < 0) {
        // Only a reader gets a silent -ENOENT, which history_read turns into an empty history.
        if (e == ENOENT && !create)
            return -ENOENT;
        // O_NOFOLLOW on a symbolic link: ELOOP, or ENOTDIR for O_DIRECTORY.
        fw_err("cannot open %s/%s: %s\n", history_parent, history_dir_name,
               e == ELOOP || e == ENOTDIR ? "not a directory (a symbolic link?)" : strerror(e));
        return -e;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !is_roots(st)) {
        fw_err("%s/%s is not root's alone: the history is not used\n", history_parent,
               history_dir_name);
        close(fd);
        return -EPERM;
    }
    return fd;
}

static int open_history(bool append)
{
    // Appending may create the directory, but reading never does.
    int dir = open_history_dir(append);
    if (dir < 0)
        return dir;
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the S_ISREG check below then
    // refuses it.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    flags |= append ? O_WRONLY | O_APPEND | O_CREAT : O_RDONLY;
    int fd = openat(dir, history_name, flags, 0644);
    int e = errno;
    close(dir);
    if (fd < 0) {
        if (e == ENOENT && !append)
            return -ENOENT;
        fw_err("cannot open %s/%s/%s: %s\n", history_parent, history_dir_name, history_name,
               e == ELOOP ? "a symbolic link" : strerror(e));
        return -e;
    }
    struct stat st;
    // A link count other than 1 is refused, because a second name could make the file reachable
    // through a directory that was never checked.
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !is_roots(st)) {
        fw_err("%s/%s/%s is not a file of root's alone: the history is not used\n",
               history_parent, history_dir_name, history_name);
        close(fd);
        return -EPERM;
    }
    return fd;
}

int history_append(const char *line)
{
    // A dry run writes nothing and reports success.
    if (dry_run)
        return 0;
    int fd = open_history(true);
    if (fd < 0)
        return fd;
    // One write, so that lines of runs on other cards never interleave.
    static char text[JSON_DOC_LEN + 1];
    size_t len = strlen(line);
    // The buffer needs len + 2 bytes (the line end and the NUL), so len may be at most
    // JSON_DOC_LEN - 1.
    if (len + 1 >= sizeof(text)) {
        close(fd);
        return -EOVERFLOW;
    }
    snprintf(text, sizeof(text), "%s\n", line);
    ssize_t n = write(fd, text, len + 1);
    int e = errno;
    // fsync runs only after a whole write, and its failure takes the same error path as a failed
    // write.
    if (n == static_cast<ssize_t>(len + 1) && fsync(fd) < 0)
        n = -1, e = errno;
    close(fd);
    if (n != static_cast<ssize_t>(len + 1)) {
        fw_err("cannot write the history: %s\n", n < 0 ? strerror(e) : "short write");
        // A short write has no errno of its own, so it is reported as -EIO.
        return n < 0 ? -e : -EIO;
    }
    return 0;
}

int history_read(void (*each)(const char *line, void *ctx), void *ctx)
{
    int fd = open_history(false);
    // A missing directory or file reads as an empty history.
    if (fd == -ENOENT)
        return 0;
    if (fd < 0)
        return fd;
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        return -ENOMEM;
    }
    static char line[JSON_DOC_LEN + 2];
    int number = 0;
    // number counts every line, skipped ones included, so a warning names the line's position in
    // the file.
    while (fgets(line, sizeof(line), fp)) {
        number++;
        size_t n = strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        // The rest of an over-long line is consumed up to its newline, so the next fgets starts at
        // the following record and the truncated one is skipped. A final line without a line end
        // is skipped as well; history_append ends every line with one.
        if (!whole && !feof(fp)) {
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n')
                ;
        }
        if (whole)
            line[n - 1] = '\0';
        if (!whole || !json_valid_object(line)) {
            fprintf(stderr, "%s: (W) history line %d is not a record: skipped\n", program_name,
                    number);
            continue;
        }
        each(line, ctx);
    }
    // Read only: closing it cannot lose anything.
    (void)fclose(fp);
    return 0;
}

// ---- --history -------------------------------------------------------------------

static json_doc list;

static void add_to_list(const char *line, void *)
{
    // Each line reaching here has passed json_valid_object in history_read.
    json_raw(&list, nullptr, line);
}

// A member's value for the table: a string without escapes bare, anything
// else as JSON writes it.
static void print_member(const char *line, const char *key)
{
    const char *v;
    size_t n;
    if (!json_member(line, key, &v, &n)) {
        printf(" -");
        return;
    }
    // For example, a member value of "alice", n = 7, prints as alice. A string that contains a
    // backslash keeps its quotes and escapes.
    if (n >= 2 && v[0] == '"' && !memchr(v, '\\', n))
        printf(" %.*s", static_cast<int>(n - 2), v + 1);
    else
        printf(" %.*s", static_cast<int>(n), v);
}

static void print_row(const char *line, void *)
{
    // The order must match the header printed by print_history, because a missing member prints as
    // "-" to keep the columns aligned.
    static const char *const columns[] = {"time",           "user",        "operation",
                                          "device",         "bus",         "firmware_before",
                                          "firmware_after", "exit_status", "error"};
    for (const char *key : columns)
        print_member(line, key);
    printf("\n");
}

int print_history(bool json)
{
    if (!json) {
        printf(" time user operation device bus firmware_before firmware_after exit_status "
               "error\n");
        // The header is printed even when reading fails, and the exit status is then 1.
        return history_read(print_row, nullptr) < 0 ? 1 : 0;
    }
    json_init(&list);
    // The array is closed even when reading failed partway, so the output stays one array of the
    // records read so far.
    json_array(&list, nullptr);
    int rc = history_read(add_to_list, nullptr);
    json_end_array(&list);
    json_emit(&list);
    return rc < 0 ? 1 : 0;
}

// ---- --metrics -------------------------------------------------------------------

// The members are read through the map that holds them, which cppcheck
// does not follow.
struct last_operation {
    long long epoch;  // cppcheck-suppress unusedStructMember
    int exit_status;  // cppcheck-suppress unusedStructMember
};

static bool member_int(const char *line, const char *key, long long *value)
{
    const char *v;
    size_t n;
    // A long long needs at most 20 characters, including the sign. A quoted value fails below
    // because strtoll stops at the quote.
    if (!json_member(line, key, &v, &n) || n == 0 || n > 20)
        return false;
    char text[24];
    memcpy(text, v, n);
    text[n] = '\0';
    char *end;
    // errno is cleared so that an out-of-range number can be detected: strtoll sets ERANGE.
    errno = 0;
    *value = strtoll(text, &end, 10);
    return errno == 0 && *end == '\0';
}

static void note_operation(const char *line, void *ctx)
{
    auto &last = *static_cast<std::map<int, last_operation> *>(ctx);
    long long device, epoch, status;
    if (!member_int(line, "device", &device) || !member_int(line, "epoch", &epoch) ||
        !member_int(line, "exit_status", &status) || device < 0 || device > 9999)
        return;
    // Lines are read in written order, so a later record for the same device overwrites an earlier
    // one and the map keeps only the last.
    last[static_cast<int>(device)] = {epoch, static_cast<int>(status)};
}

// One gauge of the cards' last operations: a series per card the history
// knows, its value taken from that operation.
static void print_last_operation(FILE *out, const card_info *cards, int n,
                                 const std::map<int, last_operation> &last, const char *name,
                                 const char *help, long long (*value)(const last_operation &))
{
    // The HELP and TYPE lines are printed even when no card has a series.
    fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
    char bus[3 * CMD_LINE_LEN];
    for (int i = 0; i < n; i++) {
        // A listed card without history gets no series, and history for a device not listed is
        // never printed.
        auto it = last.find(cards[i].devnum);
        if (it == last.end())
            continue;
        metric_label(bus, sizeof(bus), cards[i].has_bus ? cards[i].bus : "");
        fprintf(out, "%s{device=\"%d\",bus=\"%s\"} %lld\n", name, cards[i].devnum, bus,
                value(it->second));
    }
}

int print_metrics()
{
    static card_info cards[DEV_LIST_ENTRIES];
    int n = list_cards(cards);
    std::map<int, last_operation> last;
    // ok is false only when history_read returns an error; having no history yet still counts as
    // success.
    bool ok = history_read(note_operation, &last) == 0;
    // The descriptor is duplicated so that fclose closes only the copy and json_output_fd stays
    // open.
    FILE *out = fdopen(dup(json_output_fd()), "w");
    if (!out)
        return 1;
    fprintf(out, "# HELP velmora_fw_card_info The firmware each card runs.\n"
                 "# TYPE velmora_fw_card_info gauge\n");
    char bus[3 * CMD_LINE_LEN], firmware[3 * CMD_LINE_LEN];
    // A count of zero or less prints no info series.
    for (int i = 0; i < n; i++) {
        metric_label(bus, sizeof(bus), cards[i].has_bus ? cards[i].bus : "");
        metric_label(firmware, sizeof(firmware), cards[i].has_firmware ? cards[i].firmware : "");
        fprintf(out, "velmora_fw_card_info{device=\"%d\",bus=\"%s\",firmware=\"%s\"} 1\n",
                cards[i].devnum, bus, firmware);
    }
    print_last_operation(out, cards, n, last, "velmora_fw_last_operation_timestamp_seconds",
                         "When the last update or reset of the card ended.",
                         [](const last_operation &op) { return op.epoch; });
    print_last_operation(
        out, cards, n, last, "velmora_fw_last_operation_success",
        "Whether the last update or reset of the card succeeded.",
        [](const last_operation &op) { return op.exit_status == 0 ? 1LL : 0LL; });
    fprintf(out,
            "# HELP velmora_fw_metrics_success Whether the history could be read.\n"
            "# TYPE velmora_fw_metrics_success gauge\n"
            "velmora_fw_metrics_success %d\n",
            ok ? 1 : 0);
    // fclose flushes the buffered text, so a failed write shows up here as exit status 1.
    return fclose(out) == 0 ? 0 : 1;
}
