// SPDX-License-Identifier: GPL-2.0-or-later
// velmora_fw_logger: copies one card's firmware logs, the debug log ring
// and the flash log, into files in the current directory.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libfw.h"
#include "log_order.h"

static struct {
    int devnum;
    bool list;
    bool bdf_given;
    char *bdf;
    bool dump;
    char suffix[32];
    bool json;
} opt;

// The long options without a short form.
enum { OPT_SUFFIX = 256, OPT_DUMP, OPT_JSON };

static const struct option long_options[] = {
    {"device", required_argument, nullptr, 'd'},
    {"bdf", required_argument, nullptr, 'b'},
    {"list", no_argument, nullptr, 'l'},
    {"suffix", required_argument, nullptr, OPT_SUFFIX},
    {"help", no_argument, nullptr, 'h'},
    {"dump", no_argument, nullptr, OPT_DUMP},
    {"json", no_argument, nullptr, OPT_JSON},
    {nullptr, 0, nullptr, 0},
};

// With --json, a refused command line still answers with the object the
// updater gives for one: what the run was asked to do is unknown.
[[noreturn]] static void usage_error()
{
    if (opt.json) {
        static json_doc j;
        json_init(&j);
        json_object(&j, nullptr);
        json_string(&j, "operation", opt.list ? "list" : nullptr);
        json_null(&j, "device");
        json_null(&j, "bus");
        json_null(&j, "image");
        json_bool(&j, "dry_run", false);
        json_null(&j, "firmware_before");
        json_null(&j, "firmware_after");
        json_bool(&j, "interrupted_reset_completed", false);
        json_array(&j, "stages");
        json_end_array(&j);
        json_int(&j, "exit_status", 1);
        json_null(&j, "signal");
        json_bool(&j, "usage_error", true);
        json_string(&j, "error", first_error[0] ? first_error : "invalid command line");
        json_end_object(&j);
        json_emit(&j);
    }
    exit(1);
}

[[noreturn]] static void print_usage()
{
    printf("Usage: %s [OPTION]\n", program_name);
    printf("  -d, --device NUM     npu device id such as 0,1,...\n");
    printf("  -b, --bdf  BDF       bdf is such as 01:00.0\n");
    printf("  -l, --list           show npu devices in system\n");
    printf("  --suffix             attach suffix instead of date\n");
    printf("  --dump               dump all log buffers\n");
    printf("\nExample: %s -d 0\n\n", program_name);
    usage_error();
}

// ---- Log files ------------------------------------------------------------------

static void set_log_filename(const char *prefix, char name[256])
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    if (opt.suffix[0] != '\0')
        snprintf(name, 256, "%s%s", prefix, opt.suffix);
    else
        snprintf(name, 256, "%s_npu%d-%d%02d%02d_%02d%02d%02d.log", prefix, opt.devnum,
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The mode a plain creat(path, 0644) would give: 0644 less the umask.
static mode_t log_file_mode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0644 & ~mask;
}

// Blocks the signals that could stop the program between two steps that
// must not be parted, for as long as it lives.
struct quiet_moment {
    sigset_t old;
    quiet_moment()
    {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
    }
    ~quiet_moment() { sigprocmask(SIG_SETMASK, &old, nullptr); }
    quiet_moment(const quiet_moment &) = delete;
    quiet_moment &operator=(const quiet_moment &) = delete;
};

// An unnamed file in the current directory, or, where the file system
// cannot make one, a hidden named one (tmp holds its name then).
static int create_log_file(const char *path, char *tmp, size_t tmp_len)
{
    tmp[0] = '\0';
    int fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, log_file_mode());
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    snprintf(tmp, tmp_len, ".%s.XXXXXX", path);
    return mkostemp(tmp, O_CLOEXEC);
}

// Gives the written file its name, replacing any earlier file (or link)
// of that name at once: 0, or -1 when the name cannot be taken.
static int name_log_file(int fd, const char *path, const char *tmp)
{
    if (tmp[0] != '\0')
        return rename(tmp, path);
    char self[64];
    snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != EEXIST)
        return -1;
    // A name already taken is replaced through a second, hidden name,
    // which nothing may leave behind.
    char hidden[256 + 16];
    snprintf(hidden, sizeof(hidden), ".%s.%d", path, static_cast<int>(getpid()));
    quiet_moment quiet;
    unlink(hidden);
    if (linkat(AT_FDCWD, self, AT_FDCWD, hidden, AT_SYMLINK_FOLLOW) < 0)
        return -1;
    if (rename(hidden, path) == 0)
        return 0;
    unlink(hidden);
    return -1;
}

// Writes the file unnamed and names it only once it is whole and on disk:
// a run stopped or killed while writing leaves no file behind, named or
// hidden, and the earlier file of that name untouched; a symlink planted
// under the name is replaced, never followed.
static void write_log(const char *path, const void *buf, uint64_t len)
{
    char tmp[256 + 16];
    int fd = create_log_file(path, tmp, sizeof(tmp));
    if (fd < 0) {
        fw_err("%s open failed\n", path);
        exit(1);
    }
    // Where the file had to have a name from the start, nothing but a kill
    // may stop the program until it has its own.
    std::unique_ptr<quiet_moment> named_temp(tmp[0] != '\0' ? new quiet_moment : nullptr);
    ssize_t written = write(fd, buf, len);
    const char *failed = nullptr;
    // The file is on disk before its name is: a crash after the rename
    // cannot leave an empty file in place of the earlier one.
    if (written < 0 || static_cast<uint64_t>(written) != len || fchmod(fd, log_file_mode()) < 0 ||
        fsync(fd) < 0)
        failed = "write";
    // A name that cannot be taken (a directory holds it) fails as an open
    // of that name would.
    if (failed == nullptr && name_log_file(fd, path, tmp) < 0)
        failed = "open";
    if (close(fd) < 0 && failed == nullptr)
        failed = "write";
    if (failed != nullptr) {
        if (tmp[0] != '\0')
            unlink(tmp);
        fw_err("%s %s failed\n", path, failed);
        exit(1);
    }
    named_temp.reset();
    fw_info("Saved file = %s\n", path);
}

static void free_buffer(void *buf_ptr)
{
    free(*static_cast<void **>(buf_ptr));
}

struct buffer_release {
    void operator()(uint8_t *buf) const { free_buffer(&buf); }
};
typedef std::unique_ptr<uint8_t, buffer_release> work_buffer;

// A 64-byte aligned work buffer for DMA; one that cannot be had ends the run.
static work_buffer alloc_buffer(size_t size, bool zeroed)
{
    void *p = nullptr;
    if (posix_memalign(&p, 64, size) != 0) {
        fw_err("cannot allocate a buffer of %zu bytes\n", size);
        exit(1);
    }
    if (zeroed)
        memset(p, 0, size);
    return work_buffer(static_cast<uint8_t *>(p));
}

// A DMA request carries the host buffer's address as a number.
static uint64_t host_addr(const work_buffer &buf)
{
    return reinterpret_cast<uintptr_t>(buf.get());
}

static void save_log(const char *prefix, const void *buf, uint64_t len)
{
    char name[256];
    set_log_filename(prefix, name);
    write_log(name, buf, len);
}

// ---- Card-memory areas -------------------------------------------------------------

// An area of card memory that a dump reads whole, and the file that --dump
// saves it to.
struct card_area {
    uint64_t addr;
    uint64_t size;
    bool zeroed;       // the buffer is filled with zeros before the read
    const char *what;  // named in the line of a failed read
    const char *dump_prefix;
};

// A log of the card: the areas it is read from, in reading order, and the
// file its ordered form is saved to.
struct card_log {
    const char *prefix;
    int nareas;
    card_area area[2];
};

enum { DEBUG_LOG, FLASH_LOG };

static const card_log card_logs[] = {
    {"velmora_fw_debug_log",
     1,
     {{DEBUG_LOG_ADDR, DEBUG_LOG_SIZE, true, "debug log", "velmora_fw_debug_data_dump"}}},
    {"velmora_fw_flash_log",
     2,
     {{FLASH_LOG_ADDR, FLASH_LOG_SIZE, false, "flash log", "velmora_fw_flash_data_dump"},
      {FLASH_PTR_ADDR, FLASH_PTR_SIZE, false, "flash log cursor", "velmora_fw_flash_ptr_dump"}}},
};

struct log_buffers {
    work_buffer area[2];
};

// Reads every area of a log into a buffer of its own; a failed read ends
// the run with a line that names the dump (func).
static void read_log(const card_log &log, const char *func, log_buffers *bufs)
{
    for (int i = 0; i < log.nareas; i++) {
        const card_area &a = log.area[i];
        bufs->area[i] = alloc_buffer(a.size, a.zeroed);
        if (dma_from_device_sync(ch1_fd, host_addr(bufs->area[i]), a.addr, a.size) < 0) {
            fw_error_at(func, __LINE__, "dma %s read failed\n", a.what);
            exit(1);
        }
    }
}

// --dump: every area of the log as read.
static void save_areas(const card_log &log, const log_buffers &bufs)
{
    for (int i = 0; i < log.nareas; i++)
        save_log(log.area[i].dump_prefix, bufs.area[i].get(), log.area[i].size);
}

// The start of each dump: the log's areas read (a failure names func);
// with --dump they are saved as read, and true says that is all.
static bool read_or_dump(const card_log &log, const char *func, log_buffers *bufs)
{
    read_log(log, func, bufs);
    if (!opt.dump)
        return false;
    save_areas(log, *bufs);
    return true;
}

// ---- Debug log ----------------------------------------------------------------------

static void dump_debug_log()
{
    const card_log &log = card_logs[DEBUG_LOG];
    log_buffers bufs;
    if (read_or_dump(log, __func__, &bufs))
        return;
    char name[256];
    set_log_filename(log.prefix, name);
    const uint8_t *ring = bufs.area[0].get();
    debug_ring_layout layout = find_debug_ring_layout(ring, DEBUG_LOG_SIZE);
    if (!layout.has_mark)
        fw_err("No end mark\n");
    work_buffer out = alloc_buffer(DEBUG_LOG_SIZE, false);
    write_log(name, out.get(), order_debug_log(ring, DEBUG_LOG_SIZE, layout, out.get()));
}

// ---- Flash log ----------------------------------------------------------------------

// The half of the flash log that the cursor points into, or -1 after
// reporting a cursor outside the log area.
static int cursor_pos_on_buffer(uint64_t cursor)
{
    int half = flash_cursor_half(cursor);
    if (half < 0)
        fw_err("invalid cursor addr = 0x%lx\n", static_cast<unsigned long>(cursor));
    return half;
}

static void dump_flash_log()
{
    const card_log &log = card_logs[FLASH_LOG];
    log_buffers bufs;
    if (read_or_dump(log, __func__, &bufs))
        return;
    int half = -1;
    uint64_t cursor;
    if (!find_flash_cursor(bufs.area[1].get(), FLASH_PTR_SIZE, &cursor))
        fw_info("flash log is empty.\n");
    else
        half = cursor_pos_on_buffer(cursor);

    char name[256];
    set_log_filename(log.prefix, name);
    work_buffer out = alloc_buffer(FLASH_LOG_SIZE, false);
    write_log(name, out.get(),
              order_flash_log(bufs.area[0].get(), FLASH_LOG_SIZE, half, out.get()));
}

// ---- main ----------------------------------------------------------------------------

// The suffix is part of a name in the current directory.
static void set_suffix(const char *arg)
{
    if (strchr(arg, '/') != nullptr) {
        fw_error_at("main", __LINE__, "suffix must not contain '/'\n");
        print_usage();
    }
    if (strlen(arg) >= sizeof(opt.suffix)) {
        fw_error_at("main", __LINE__, "suffix is too long: at most %zu characters\n",
                    sizeof(opt.suffix) - 1);
        print_usage();
    }
    snprintf(opt.suffix, sizeof(opt.suffix), "%s", arg);
}

static void parse_options(int argc, char **argv)
{
    opt.devnum = -1;
    opt.bdf_given = false;
    opt.dump = false;
    memset(opt.suffix, 0, sizeof(opt.suffix));

    int c;
    while ((c = getopt_long(argc, argv, "d:b:lh", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            opt.devnum = parse_device_number(optarg);
            break;
        case 'b':
            free(opt.bdf);
            opt.bdf = strdup(optarg);
            opt.bdf_given = true;
            break;
        case 'l':
            opt.list = true;
            break;
        case OPT_SUFFIX:
            set_suffix(optarg);
            break;
        case OPT_DUMP:
            opt.dump = true;
            break;
        case OPT_JSON:
            // Taken before the banner (json_mode).
            break;
        default:
            print_usage();
        }
    }
}

int main(int argc, char **argv)
{
    fw_init("velmora_fw_logger");
    // With --json, standard output carries the document alone.
    opt.json = json_mode(argc, argv);
    print_banner();
    scan_bdf();
    if (argc == 1)
        print_usage();
    parse_options(argc, argv);

    if (opt.list) {
        if (opt.json)
            print_cards_json();
        else
            print_device_list();
        return 0;
    }
    // The logs go to files; only the list has a document to give.
    if (opt.json) {
        fw_error_at("main", __LINE__, "--json goes with -l\n");
        print_usage();
    }
    opt.devnum = select_device(opt.bdf_given ? opt.bdf : nullptr, opt.devnum);
    if (opt.devnum < 0)
        print_usage();
    if (npu_device_open(opt.devnum) < 0) {
        fw_err("open fail\n");
        return -1;
    }
    dump_debug_log();
    dump_flash_log();
    npu_device_close();
    return 0;
}
