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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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
} opt;

// The long options without a short form.
enum { OPT_DRY_RUN = 256, OPT_VERBOSE };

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
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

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
    exit(1);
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
    {"install_recovery_image", "FW_RECOVERY_DOWNLOAD", "FW_RECOVERY_DOWNLOAD is failed", false, FW_RECOVERY_STATUS,
     recovery_done, "FW_UPDATE_STATUS check failed", "%s: (I) FW recovery image install done\n",
     "Timeout. FW recovery image install failed"},
    {"update_firmware_image", "FW_UPDATE", "FW_UPDATE failed", true, FW_VERSION, version_done,
     "FW_VERSION check failed", "%s: (I) %s FW Update Success\n", "Timeout. FW Update Failed"},
    {"__migrate_appfw", "FW_UPDATE_SUCCESS_COPY", "FW_UPDATE_SUCCESS_COPY is failed", false, FW_UPDATE_STATUS,
     migration_done, "FW_UPDATE_STATUS check failed", "%s: (I) FW migration done\n",
     "Timeout. FW migration failed"},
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
        return -EIO;
    }
    sleep(1);
    fw_info("Migrate appfw image\n");
    int rc = npu_device_open(opt.devnum);
    if (rc == 0) {
        rc = __migrate_appfw();
        if (rc < 0)
            fw_err("appfw migration failed\n");
    }
    npu_device_close();
    if (hot_reset_device(opt.devnum) < 0 && rc == 0)
        rc = -EIO;
    return rc;
}

// ---- Install sequences -------------------------------------------------------

static int run_recovery()
{
    void *image;
    if (load_firmware_image(&image) < 0)
        return -1;
    if (send_firmware_image(image) < 0) {
        fw_error_at("main", __LINE__, "send recovery firmware image failed\r\n");
        return 1;
    }
    hold_signals();
    int rc = install_recovery_image();
    release_signals();
    return rc < 0 ? 1 : 0;
}

static int install_and_reset()
{
    if (update_firmware_image() < 0)
        return -1;
    // The reset begins with a busy test, which our own open channels
    // would fail.
    npu_device_close();
    int reset = hot_reset_device(opt.devnum);
    // A held signal stops the run once the card is back from this reset.
    if (opt.appfw == 0 || stop_signal() != 0)
        return reset < 0 ? -1 : 0;
    return migrate_appfw_image(reset) < 0 ? -1 : 0;
}

static int run_update()
{
    void *image;
    if (load_firmware_image(&image) < 0 || send_firmware_image(image) < 0)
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
    print_banner();
    scan_bdf();
    if (argc == 1)
        print_usage();
    parse_options(argc, argv);

    if (opt.reset) {
        // -d names the card to reset; only without it is -b looked up.
        if (opt.devnum < 0)
            choose_device();
        return exit_status(hot_reset_device(opt.devnum) < 0 ? 1 : 0);
    }
    if (opt.list) {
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
    // Every refusal that can be known comes before the first change: the
    // card's lock and an interrupted reset, the card there and idle, and,
    // for an update, everything its reset will need.
    int rc = device_state(opt.devnum);
    if (rc == 0 && !opt.recovery)
        rc = check_reset(opt.devnum);
    if (rc == -EINTR)
        return exit_status(1);
    if (rc == -ENODEV)
        return 1;
    if (rc < 0) {
        fw_err("device is busy... please turn off the running task first\n");
        return 1;
    }
    if (npu_device_open(opt.devnum) < 0)
        return -1;
    return exit_status(opt.recovery ? run_recovery() : run_update());
}
