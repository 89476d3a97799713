// SPDX-License-Identifier: GPL-2.0-or-later
// The journal of a reset in progress, kept in the updater's directory under
// /run from before the card is removed until its bus is released and
// rescanned: where the reset took place (the card's and the bridge's
// addresses), the bridge's Bridge Control before it, and the boot it
// happened in. A later run completes what a killed run left from it.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

void format_reset_journal(const reset_journal &j, char text[JOURNAL_TEXT_LEN])
{
    snprintf(text, JOURNAL_TEXT_LEN, "card %s\nbridge %s\ncontrol 0x%04x\nboot %s\n", j.card,
             j.bridge, j.control, j.boot);
}

static bool is_boot_id(const char *text)
{
    static const char form[] = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
    for (size_t i = 0; i < sizeof(form); i++) {
        char c = text[i];
        if (form[i] == '\0'  ? c != '\0'
            : form[i] == '-' ? c != '-'
                             : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool parse_reset_journal(const char *text, reset_journal *j)
{
    reset_journal read = {};
    // A conversion that reads something else than was written shows when
    // the journal is written again below and compared.
    // NOLINTNEXTLINE(cert-err34-c)
    if (sscanf(text, "card %15s bridge %15s control 0x%4x boot %36s", read.card, read.bridge,
               &read.control, read.boot) != 4 ||
        !is_pci_address(read.card) || !is_pci_address(read.bridge) || !is_boot_id(read.boot))
        return false;
    // Exactly the text a journal is written as, nothing more or less.
    char again[JOURNAL_TEXT_LEN];
    format_reset_journal(read, again);
    if (strcmp(again, text) != 0)
        return false;
    *j = read;
    return true;
}

void current_boot_id(char boot[BOOT_ID_LEN])
{
    boot[0] = '\0';
    FILE *f = fopen("/proc/sys/kernel/random/boot_id", "re");
    if (!f)
        return;
    if (fgets(boot, BOOT_ID_LEN, f))
        boot[strcspn(boot, "\n")] = '\0';
    (void)fclose(f);  // read only: nothing to lose
    if (!is_boot_id(boot))
        boot[0] = '\0';
}

static void journal_name(int devnum, char name[32])
{
    snprintf(name, 32, "npu%d.reset", devnum);
}

static void journal_temp_name(int devnum, char temp[40])
{
    snprintf(temp, 40, "npu%d.reset.new", devnum);
}

// Creates the journal's temporary file afresh (a leftover of a killed run
// goes first; the card's lock keeps any other writer of this name away).
static int create_journal_temp(int dir, int devnum)
{
    char temp[40];
    journal_temp_name(devnum, temp);
    unlinkat(dir, temp, 0);
    int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    return fd;
}

static void journal_failed(const char *func, int devnum, int err)
{
    char name[32];
    journal_name(devnum, name);
    fw_error_at(func, __LINE__, "cannot write %s/%s: %s\n", run_dir, name, strerror(-err));
}

int check_reset_journal(int devnum)
{
    if (dry_run)
        return 0;
    int dir = open_run_dir_or_refuse();
    if (dir < 0)
        return dir;
    int fd = create_journal_temp(dir, devnum);
    if (fd >= 0) {
        close(fd);
        char temp[40];
        journal_temp_name(devnum, temp);
        unlinkat(dir, temp, 0);
    }
    close(dir);
    if (fd < 0)
        journal_failed(__func__, devnum, fd);
    return fd < 0 ? fd : 0;
}

int write_reset_journal(int devnum, const char *card, const char *bridge, unsigned control)
{
    if (dry_run)
        return 0;
    reset_journal j = {};
    snprintf(j.card, sizeof(j.card), "%s", card);
    snprintf(j.bridge, sizeof(j.bridge), "%s", bridge);
    j.control = control;
    current_boot_id(j.boot);
    char text[JOURNAL_TEXT_LEN];
    format_reset_journal(j, text);

    int dir = open_run_dir_or_refuse();
    if (dir < 0)
        return dir;
    // Written whole under another name and then renamed, so that a later
    // run finds either no journal or a complete one.
    int fd = create_journal_temp(dir, devnum);
    int err = fd < 0 ? fd : 0;
    size_t len = strlen(text);
    ssize_t n = fd < 0 ? -1 : write(fd, text, len);
    if (err == 0 && n != static_cast<ssize_t>(len))
        err = n < 0 ? -errno : -EIO;
    if (fd >= 0 && close(fd) < 0 && err == 0)
        err = -errno;
    char name[32];
    char temp[40];
    journal_name(devnum, name);
    journal_temp_name(devnum, temp);
    if (err == 0 && renameat(dir, temp, dir, name) < 0)
        err = -errno;
    if (err < 0) {
        unlinkat(dir, temp, 0);
        journal_failed(__func__, devnum, err);
    }
    close(dir);
    return err;
}

void remove_reset_journal(int devnum)
{
    if (dry_run)
        return;
    char name[32];
    journal_name(devnum, name);
    int dir = open_run_dir(false);
    if (dir < 0 || unlinkat(dir, name, 0) < 0) {
        int err = dir < 0 ? -dir : errno;
        fw_err("cannot remove %s/%s: %s\n", run_dir, name, strerror(err));
    }
    if (dir >= 0)
        close(dir);
}

int read_reset_journal(int devnum, reset_journal *j)
{
    char name[32];
    journal_name(devnum, name);
    int dir = open_run_dir(false);
    if (dir == -ENOENT)
        return 0;
    if (dir < 0) {
        fw_err("cannot read %s: %s\n", run_dir, strerror(-dir));
        return dir;
    }
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        close(dir);
        if (err == ENOENT)
            return 0;
        fw_err("cannot read %s/%s: %s\n", run_dir, name, strerror(err));
        return -err;
    }
    close(dir);
    // Only what root wrote is acted upon.
    struct stat st;
    char text[JOURNAL_TEXT_LEN] = {};
    bool trusted = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
    ssize_t n = trusted ? read(fd, text, sizeof(text) - 1) : -1;
    close(fd);
    if (!trusted || n < 0 || !parse_reset_journal(text, j)) {
        fw_err("%s/%s is not a reset journal of this program; remove it once device %d is "
               "back\n",
               run_dir, name, devnum);
        return -EINVAL;
    }
    return 1;
}
