// SPDX-License-Identifier: GPL-2.0-or-later
// velmora_fw_updater: installs a firmware image on a card, resets a card,
// or lists the cards.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "history.h"
#include "libfw.h"

static struct {
    int devnum;
    char *fw_file;
    int appfw;
    uint64_t fw_size;
    uint32_t verify;
    bool recovery;
    bool reset;
    bool list;
    bool bdf_given;
    char *bdf;
    bool json;
    bool history;
    bool metrics;
} opt;

// The long options without a short form.
enum { OPT_DRY_RUN = 256, OPT_VERBOSE, OPT_JSON, OPT_HISTORY, OPT_METRICS };

static const struct option long_options[] = {
    {"device", required_argument, nullptr, 'd'},
    {"bdf", required_argument, nullptr, 'b'},
    {"file", required_argument, nullptr, 'f'},
    {"appfw", required_argument, nullptr, 'a'},
    {"recovery", no_argument, nullptr, 'c'},
    {"list", no_argument, nullptr, 'l'},
    {"reset", no_argument, nullptr, 'r'},
    {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
    {"verbose", no_argument, nullptr, OPT_VERBOSE},
    {"json", no_argument, nullptr, OPT_JSON},
    {"history", no_argument, nullptr, OPT_HISTORY},
    {"metrics", no_argument, nullptr, OPT_METRICS},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

[[noreturn]] static void usage_error();

[[noreturn]] static void print_usage()
{
    const char *p = program_name;
    printf("Usage: %s [OPTION]\n", p);
    printf("  -d, --device NUM     npu device id such as 0,1,...\n");
    printf("  -b, --bdf  BDF       bdf is such as 01:00.0\n");
    printf("  -f, --file FILE      firmware image\n");
    printf("  -a, --appfw          0: whole image, 1: appfw will be updated\n");
    printf("  -c, --recovery       send recovery firmware image\n");
    printf("  -l, --list           show npu devices in system\n");
    printf("  -r, --reset          trigger pci hot reset\n");
    printf("  --dry-run            dry-run\n");
    printf("  --verbose            verbose\n");
    printf("\nFW Update Example: %s -d 0 -f /lib/firmware/velmora/tarnik_fw_v1.0.0.bin\n\n", p);
    printf("\nFW appfw only Update Example: %s -d 0 -f "
           "/lib/firmware/velmora/tarnik_fw_v1.0.0.bin -a 1\n\n",
           p);
    printf("\nFW recovery image send Example: %s -c -d 0 -f "
           "/lib/firmware/velmora/tarnik_fw_v1.0.0.bin\n\n",
           p);
    usage_error();
}

// ---- The record of an operation ----------------------------------------------

#define MAX_STAGES 8

struct stage_record {
    const char *name;
    const char *result;  // "ok", "failed" or "skipped"
    long long duration_ms;
    timespec began;
};

// What a run did, for --json, the history and the log lines.
static struct {
    const char *operation;  // nullptr until the command line names one
    bool device_known;
    card_info card;
    bool has_before;
    char before[CMD_LINE_LEN];
    stage_record stages[MAX_STAGES];
    int nstages;
    bool started;     // the start line was logged
    bool image_sent;  // the image went to the card
    bool usage;       // the command line was refused
} rec;

static int stage_begin(const char *name)
{
    if (rec.nstages == MAX_STAGES)
        return -1;
    stage_record &s = rec.stages[rec.nstages];
    s.name = name;
    s.result = "skipped";
    s.duration_ms = 0;
    clock_gettime(CLOCK_MONOTONIC, &s.began);
    return rec.nstages++;
}

// Passes rc on, having recorded the stage's outcome.
static int stage_end(int i, int rc)
{
    if (i < 0)
        return rc;
    stage_record &s = rec.stages[i];
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    s.duration_ms = (now.tv_sec - s.began.tv_sec) * 1000LL +
                    (now.tv_nsec - s.began.tv_nsec) / 1000000;
    s.result = rc < 0 ? "failed" : "ok";
    return rc;
}

static const char *intended_operation()
{
    if (opt.history)
        return "history";
    if (opt.metrics)
        return "metrics";
    if (opt.reset)
        return "reset";
    if (opt.list)
        return "list";
    if (opt.recovery)
        return "recovery";
    return opt.fw_file ? "update" : nullptr;
}

enum record_use { FOR_OUTPUT, FOR_HISTORY, FOR_LOG_START, FOR_LOG_END };

static void json_time(json_doc *j)
{
    time_t now = time(nullptr);
    struct tm tm;
    char text[32];
    gmtime_r(&now, &tm);
    strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
    json_string(j, "time", text);
    json_int(j, "epoch", static_cast<long long>(now));
    struct passwd pwd;
    struct passwd *pw = nullptr;
    char names[1024];
    bool named = getpwuid_r(getuid(), &pwd, names, sizeof(names), &pw) == 0 && pw;
    json_string(j, "user", named ? pw->pw_name : nullptr);
    json_string(j, "sudo_user", getenv("SUDO_USER"));
}

static void build_record(json_doc *j, record_use use, int status)
{
    json_init(j);
    json_object(j, nullptr);
    if (use == FOR_LOG_START || use == FOR_LOG_END)
        json_string(j, "event", use == FOR_LOG_START ? "start" : "end");
    if (use != FOR_OUTPUT)
        json_time(j);
    json_string(j, "operation", rec.operation);
    if (rec.device_known) {
        json_int(j, "device", rec.card.devnum);
        json_string(j, "bus", rec.card.has_bus ? rec.card.bus : nullptr);
    } else {
        json_null(j, "device");
        json_null(j, "bus");
    }
    bool with_image = rec.operation && (strcmp(rec.operation, "update") == 0 ||
                                        strcmp(rec.operation, "recovery") == 0);
    json_string(j, "image", with_image ? opt.fw_file : nullptr);
    if (with_image && strcmp(rec.operation, "update") == 0)
        json_string(j, "kind", opt.appfw == 0 ? "whole" : "appfw");
    json_bool(j, "dry_run", dry_run != 0);
    json_string(j, "firmware_before", rec.has_before ? rec.before : nullptr);
    if (use == FOR_LOG_START) {
        json_end_object(j);
        return;
    }
    char after[CMD_LINE_LEN];
    bool has_after = rec.device_known && read_firmware_version(rec.card.devnum, after);
    json_string(j, "firmware_after", has_after ? after : nullptr);
    json_bool(j, "interrupted_reset_completed", interrupted_reset_completed);
    json_array(j, "stages");
    for (int i = 0; i < rec.nstages; i++) {
        json_object(j, nullptr);
        json_string(j, "name", rec.stages[i].name);
        json_string(j, "result", rec.stages[i].result);
        json_int(j, "duration_ms", rec.stages[i].duration_ms);
        json_end_object(j);
    }
    json_end_array(j);
    json_int(j, "exit_status", status);
    int signo = stop_signal();
    char signame[24] = {};
    if (signo != 0) {
        const char *abbrev = sigabbrev_np(signo);
        snprintf(signame, sizeof(signame), "SIG%s", abbrev ? abbrev : "?");
    }
    json_string(j, "signal", signo != 0 ? signame : nullptr);
    json_bool(j, "usage_error", rec.usage);
    const char *error = nullptr;
    if (status != 0) {
        if (first_error[0] != '\0')
            error = first_error;
        else if (signo != 0)
            error = "stopped by a signal";
        else
            error = rec.usage ? "invalid command line" : "failed";
    }
    json_string(j, "error", error);
    json_end_object(j);
}

static void log_record(record_use use, int status)
{
    static json_doc j;
    build_record(&j, use, status);
    if (!j.overflow)
        syslog(LOG_NOTICE, "%s", j.text);
}

static void note_card()
{
    rec.device_known = true;
    read_card_info(opt.devnum, &rec.card);
    rec.has_before = rec.card.has_firmware;
    memcpy(rec.before, rec.card.firmware, sizeof(rec.before));
}

// From here on the run works on the card it settled on.
static void begin_operation(const char *operation)
{
    rec.operation = operation;
    note_card();
    if (dry_run)
        return;
    openlog(program_name, LOG_PID, LOG_USER);
    rec.started = true;
    log_record(FOR_LOG_START, 0);
}

// Ends the run with its exit status: the record on standard output with
// --json, and, once an operation began, its end in the log and, when it
// changed the card, in the history.
static int finish(int status)
{
    status &= 0xFF;
    // Built first: a history that cannot be written is reported, but it
    // is not the operation's error.
    static json_doc out;
    if (opt.json)
        build_record(&out, FOR_OUTPUT, status);
    if (rec.started) {
        log_record(FOR_LOG_END, status);
        if (rec.image_sent || card_reset_started) {
            static json_doc line;
            build_record(&line, FOR_HISTORY, status);
            if (!line.overflow)
                history_append(line.text);
        }
    }
    if (opt.json)
        json_emit(&out);
    return status;
}

[[noreturn]] static void usage_error()
{
    rec.usage = true;
    if (!rec.operation)
        rec.operation = intended_operation();
    exit(finish(1));
}

// ---- Image loading and transfer ------------------------------------------------

// A 64-byte aligned, zero-filled DMA buffer; without one the run cannot go on.
static void *alloc_dma_buffer(uint64_t size)
{
    void *p = nullptr;
    if (posix_memalign(&p, 64, size) != 0) {
        fw_err("cannot allocate a buffer of %llu bytes\n", static_cast<unsigned long long>(size));
        exit(255);
    }
    memset(p, 0, size);
    return p;
}

static int load_firmware_image(void **image)
{
    const char *name = opt.fw_file;
    struct stat st;
    if (stat(name, &st) < 0) {
        fw_err("stat(%s) error: %s\n", name, strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        fw_err("This is not a regular file\n");
        return -1;
    }
    if (static_cast<uint64_t>(st.st_size) != opt.fw_size) {
        fw_err("Firmware size mismatch\n");
        return -1;
    }
    void *buf = alloc_dma_buffer(opt.fw_size);
    int fd = open(opt.fw_file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fw_err("open(%s) failed: %s\n", name, strerror(errno));
        free(buf);
        return -1;
    }
    errno = 0;
    ssize_t n = read(fd, buf, opt.fw_size);
    if (n < 0 || static_cast<uint64_t>(n) != opt.fw_size) {
        fw_err("read(%s) failed: %s\n", name, strerror(errno));
        close(fd);
        free(buf);
        return -1;
    }
    close(fd);
    *image = buf;
    return 0;
}

// Takes the image buffer over and releases it, whatever the outcome.
static int send_firmware_image(void *image)
{
    const uint32_t len = static_cast<uint32_t>(opt.fw_size);
    int rc = dma_to_device_sync(ch0_fd, FW_IMAGE_ADDR, reinterpret_cast<uintptr_t>(image), len);
    if (rc == 0 && opt.verify) {
        fw_info("Verify firmware image... ");
        void *readback = alloc_dma_buffer(opt.fw_size);
        rc = dma_from_device_sync(ch1_fd, reinterpret_cast<uintptr_t>(readback), FW_IMAGE_ADDR,
                                  len);
        if (rc == 0 && memcmp(image, readback, opt.fw_size) != 0) {
            fw_err("transfered firmware image is corrupted\n");
            rc = -EIO;
        } else if (rc == 0) {
            printf("Okay\n");
        }
        free(readback);
    }
    free(image);
    return rc;
}

// ---- Management commands -----------------------------------------------------

static bool version_done(const npu_admin_cmd &a)
{
    return a.status == 0 && a.result[0] == 0 && a.result[1] == 0;
}

static bool recovery_done(const npu_admin_cmd &a)
{
    return a.status == FW_RECOVERY_DOWNLOAD;
}

static bool migration_done(const npu_admin_cmd &a)
{
    return a.status == 0xFF;
}

// One install stage: a command that opens it, then polling until the
// firmware reports it done.
struct install_stage {
    const char *func;          // the step named in the stage's error lines
    const char *command;       // the opening command, as a dry run shows it
    const char *refused_text;  // the opening command answered a non-zero status
    bool poll_from_ones;       // the first poll goes out with every other word 0xFF
    uint32_t poll_code;
    bool (*done)(const npu_admin_cmd &);
    const char *poll_failed_text;
    const char *done_fmt;  // information line; "%s" program name, then the kind
    const char *timeout_text;
};

enum { STAGE_RECOVERY, STAGE_UPDATE, STAGE_MIGRATION };

static const install_stage stages[] = {
    {"install_recovery_image", "FW_RECOVERY_DOWNLOAD", "FW_RECOVERY_DOWNLOAD is failed", false,
     FW_RECOVERY_STATUS, recovery_done, "FW_UPDATE_STATUS check failed",
     "%s: (I) FW recovery image install done\n", "Timeout. FW recovery image install failed"},
    {"update_firmware_image", "FW_UPDATE", "FW_UPDATE failed", true, FW_VERSION, version_done,
     "FW_VERSION check failed", "%s: (I) %s FW Update Success\n", "Timeout. FW Update Failed"},
    {"__migrate_appfw", "FW_UPDATE_SUCCESS_COPY", "FW_UPDATE_SUCCESS_COPY is failed", false,
     FW_UPDATE_STATUS, migration_done, "FW_UPDATE_STATUS check failed",
     "%s: (I) FW migration done\n", "Timeout. FW migration failed"},
};

// Polls once a second, at most 29 times, printing a dot per answer. Each
// poll sends the record as the previous answer left it. A held signal does
// not end the polling: the firmware is writing its flash.
static int poll_firmware(const install_stage &stage, npu_admin_cmd *cmd, const char *kind)
{
    cmd->opcode = stage.poll_code;
    for (int count = 30; --count != 0;) {
        sleep(1);
        int rc = send_admin_cmd(mgmt_fd, cmd);
        if (rc < 0) {
            fw_error_at(stage.func, __LINE__, "%s: %s\n", stage.poll_failed_text, strerror(-rc));
            return rc;
        }
        note_held_signals(count != 29);
        printf(".");
        if (stage.done(*cmd)) {
            printf("\n");
            fw_printf(stage.done_fmt, program_name, kind);
            return 0;
        }
    }
    printf("\n");
    fw_error_at(stage.func, __LINE__, "%s\n", stage.timeout_text);
    return -ETIMEDOUT;
}

static int run_stage(const install_stage &stage, npu_admin_cmd *cmd, const char *kind)
{
    // A dry run sends nothing that changes the card, and shows it as the
    // reset shows its commands.
    if (dry_run) {
        fw_info("skipping: %s\n", stage.command);
        return 0;
    }
    int rc = send_admin_cmd(mgmt_fd, cmd);
    if (rc < 0) {
        fw_error_at(stage.func, __LINE__, "npu admin cmd failed: %s\n", strerror(-rc));
        return rc;
    }
    if (cmd->status != 0) {
        fw_error_at(stage.func, __LINE__, "%s\n", stage.refused_text);
        return -EIO;
    }
    if (stage.poll_from_ones)
        memset(cmd, 0xFF, sizeof(*cmd));
    return poll_firmware(stage, cmd, kind);
}

static npu_admin_cmd stage_command(uint32_t opcode, uint32_t size)
{
    npu_admin_cmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.opcode = opcode;
    cmd.size = size;
    return cmd;
}

static int install_recovery_image()
{
    npu_admin_cmd cmd = stage_command(FW_RECOVERY_DOWNLOAD, 0);
    return run_stage(stages[STAGE_RECOVERY], &cmd, "");
}

static int update_firmware_image()
{
    const char *kind = opt.appfw == 0 ? "Whole" : "Partial";
    npu_admin_cmd cmd = stage_command(opt.appfw == 0 ? FW_UPDATE_WHOLE : FW_UPDATE_PARTIAL,
                                      static_cast<uint32_t>(opt.fw_size));
    fw_info("Send %s FW Update command\n", kind);
    if (dry_run)
        return 0;
    return run_stage(stages[STAGE_UPDATE], &cmd, kind);
}

static int __migrate_appfw()
{
    npu_admin_cmd cmd = stage_command(FW_UPDATE_SUCCESS_COPY, 0);
    return run_stage(stages[STAGE_MIGRATION], &cmd, "");
}

// After the first reset of an appfw-only update: the card, back from the
// reset, moves the new application firmware into place; then it is reset
// once more, whatever the migration's outcome. Without that first reset
// the new firmware never started, and a migration would commit whatever
// older firmware is on trial instead.
static int migrate_appfw_image(int first_reset)
{
    if (first_reset < 0) {
        fw_err("reset failed; appfw migration skipped\n");
        stage_begin("migrate");
        return -EIO;
    }
    sleep(1);
    fw_info("Migrate appfw image\n");
    int i = stage_begin("migrate");
    int rc = npu_device_open(opt.devnum);
    if (rc == 0) {
        rc = __migrate_appfw();
        if (rc < 0)
            fw_err("appfw migration failed\n");
    }
    stage_end(i, rc);
    npu_device_close();
    i = stage_begin("reset");
    if (stage_end(i, hot_reset_device(opt.devnum)) < 0 && rc == 0)
        rc = -EIO;
    return rc;
}

// ---- Install sequences -------------------------------------------------------

static int load_stage(void **image)
{
    int i = stage_begin("load");
    return stage_end(i, load_firmware_image(image));
}

static int transfer_stage(void *image)
{
    int i = stage_begin("transfer");
    rec.image_sent = !dry_run;
    return stage_end(i, send_firmware_image(image));
}

static int run_recovery()
{
    void *image;
    if (load_stage(&image) < 0)
        return -1;
    if (transfer_stage(image) < 0) {
        fw_error_at("main", __LINE__, "send recovery firmware image failed\r\n");
        return 1;
    }
    hold_signals();
    int i = stage_begin("install");
    int rc = stage_end(i, install_recovery_image());
    release_signals();
    return rc < 0 ? 1 : 0;
}

static int install_and_reset()
{
    int i = stage_begin("install");
    if (stage_end(i, update_firmware_image()) < 0)
        return -1;
    // The reset begins with a busy test, which our own open channels
    // would fail.
    npu_device_close();
    i = stage_begin("reset");
    int reset = stage_end(i, hot_reset_device(opt.devnum));
    // A held signal stops the run once the card is back from this reset.
    if (opt.appfw == 0 || stop_signal() != 0)
        return reset < 0 ? -1 : 0;
    return migrate_appfw_image(reset) < 0 ? -1 : 0;
}

static int run_update()
{
    void *image;
    if (load_stage(&image) < 0 || transfer_stage(image) < 0)
        return -1;
    // From the install command until the card is back from its last reset.
    hold_signals();
    int rc = install_and_reset();
    release_signals();
    return rc;
}

// ---- Command line and device choice ----------------------------------------------

// -a is read as a leading number, as atoi reads it ("1x" is 1, "x" is 0),
// but a number too large for an int is still a number other than 0: it
// must not wrap onto 0 and turn an appfw update into a whole one.
static int parse_appfw(const char *arg)
{
    errno = 0;
    long n = strtol(arg, nullptr, 10);
    if (errno == ERANGE || n < INT_MIN || n > INT_MAX)
        return 1;
    return static_cast<int>(n);
}

static void replace_copy(char **field, const char *arg)
{
    free(*field);
    *field = strdup(arg);
}

static void parse_options(int argc, char **argv)
{
    opt.devnum = -1;
    opt.appfw = 0;
    opt.fw_size = FW_IMAGE_SIZE;
    opt.verify = 1;
    opt.recovery = false;
    opt.reset = false;
    opt.list = false;
    opt.bdf_given = false;

    int c;
    while ((c = getopt_long(argc, argv, "d:f:a:b:clhrs", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            opt.devnum = parse_device_number(optarg);
            break;
        case 'b':
            replace_copy(&opt.bdf, optarg);
            opt.bdf_given = true;
            break;
        case 'f':
            replace_copy(&opt.fw_file, optarg);
            break;
        case 'a':
            opt.appfw = parse_appfw(optarg);
            break;
        case 'c':
            opt.recovery = true;
            break;
        case 'l':
            opt.list = true;
            break;
        case 'r':
            opt.reset = true;
            break;
        case OPT_DRY_RUN:
            dry_run = 1;
            break;
        case OPT_VERBOSE:
            verbose = 1;
            break;
        case OPT_JSON:
            // Taken before the banner (json_mode).
            break;
        case OPT_HISTORY:
            opt.history = true;
            break;
        case OPT_METRICS:
            opt.metrics = true;
            break;
        default:
            print_usage();
        }
    }
}

// Settles opt.devnum, or ends the run when no usable device number is left.
static void choose_device()
{
    opt.devnum = select_device(opt.bdf_given ? opt.bdf : nullptr, opt.devnum);
    if (opt.devnum < 0)
        print_usage();
}

// A run that a held signal asked to stop ends with 128 + its number, once
// the card is back, whatever else it reported.
static int exit_status(int status)
{
    int signo = stop_signal();
    return signo != 0 ? 128 + signo : status;
}

int main(int argc, char **argv)
{
    fw_init("velmora_fw_updater");
    ignore_sigpipe();
    // With --json or --metrics, standard output carries the document
    // alone; the banner and every message go to standard error.
    opt.json = json_mode(argc, argv, "--metrics");
    print_banner();
    scan_bdf();
    if (argc == 1)
        print_usage();
    parse_options(argc, argv);

    if (opt.history)
        return print_history(opt.json);
    if (opt.metrics)
        return print_metrics();
    if (opt.reset) {
        // -d names the card to reset; only without it is -b looked up.
        if (opt.devnum < 0)
            choose_device();
        begin_operation("reset");
        int i = stage_begin("reset");
        return finish(exit_status(stage_end(i, hot_reset_device(opt.devnum)) < 0 ? 1 : 0));
    }
    if (opt.list) {
        if (opt.json)
            print_cards_json();
        else
            print_device_list();
        return 0;
    }

    // Without an image there is nothing to update with; an -f taken as the
    // argument of -a ("-a -f image") leaves none either.
    if (!opt.fw_file) {
        fw_error_at("main", __LINE__, "no firmware image given: -f FILE\n");
        print_usage();
    }
    fw_info("Update with %s\n", opt.fw_file);
    choose_device();
    begin_operation(opt.recovery ? "recovery" : "update");
    // Every refusal that can be known comes before the first change: the
    // card's lock and an interrupted reset, the card there and idle, and,
    // for an update, everything its reset will need.
    int i = stage_begin("check");
    int rc = device_state(opt.devnum);
    if (rc == 0 && !opt.recovery)
        rc = check_reset(opt.devnum);
    stage_end(i, rc);
    // A card that a killed run's reset had left off the bus is looked at
    // again once that reset is completed: its firmware before this run's
    // change is what it runs now.
    if (interrupted_reset_completed && !rec.has_before)
        note_card();
    if (rc == -EINTR)
        return finish(exit_status(1));
    if (rc == -ENODEV)
        return finish(1);
    if (rc < 0) {
        fw_err("device is busy... please turn off the running task first\n");
        return finish(1);
    }
    if (npu_device_open(opt.devnum) < 0)
        return finish(-1);
    return finish(exit_status(opt.recovery ? run_recovery() : run_update()));
}
