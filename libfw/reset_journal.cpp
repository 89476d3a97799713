// SPDX-License-Identifier: GPL-2.0-or-later
// The journal of a reset in progress, kept under /run from before the card
// is removed until its bus is released and rescanned: what a later run
// needs to finish a reset whose run was killed in between. A reboot clears
// /run, and resets the card anyway.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

static const char journal_dir[] = "/run/velmora_fw_updater";

void format_reset_journal(const reset_journal &j, char text[JOURNAL_TEXT_LEN])
{
    snprintf(text, JOURNAL_TEXT_LEN, "card %s\nbridge %s\ncontrol 0x%04x\n", j.card, j.bridge,
             j.control);
}

bool parse_reset_journal(const char *text, reset_journal *j)
{
    reset_journal read = {};
    // A conversion that reads something else than was written shows when
    // the journal is written again below and compared.
    // NOLINTNEXTLINE(cert-err34-c)
    if (sscanf(text, "card %15s bridge %15s control 0x%4x", read.card, read.bridge,
               &read.control) != 3 ||
        !is_pci_address(read.card) || !is_pci_address(read.bridge))
        return false;
    // Exactly the text a journal is written as, nothing more or less.
    char again[JOURNAL_TEXT_LEN];
    format_reset_journal(read, again);
    if (strcmp(again, text) != 0)
        return false;
    *j = read;
    return true;
}

static void journal_name(int devnum, char name[32])
{
    snprintf(name, 32, "npu%d.reset", devnum);
}

// The journal directory, which only root may change; -errno when it cannot
// be opened (-ENOENT: there is none), -EPERM when it is not root's alone.
static int open_journal_dir()
{
    int dir = open(journal_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return -errno;
    struct stat st;
    if (fstat(dir, &st) < 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        close(dir);
        return -EPERM;
    }
    return dir;
}

int write_reset_journal(int devnum, const char *card, const char *bridge, unsigned control)
{
    if (dry_run)
        return 0;
    reset_journal j = {};
    snprintf(j.card, sizeof(j.card), "%s", card);
    snprintf(j.bridge, sizeof(j.bridge), "%s", bridge);
    j.control = control;
    char text[JOURNAL_TEXT_LEN];
    format_reset_journal(j, text);

    char name[32];
    char temp[40];
    journal_name(devnum, name);
    snprintf(temp, sizeof(temp), "%s.new", name);
    int err = mkdir(journal_dir, 0700) < 0 && errno != EEXIST ? -errno : 0;
    int dir = err < 0 ? err : open_journal_dir();
    if (dir < 0) {
        fw_err("cannot write %s/%s: %s\n", journal_dir, name, strerror(-dir));
        return dir;
    }
    // Written whole under another name and then renamed, so that a later
    // run finds either no journal or a complete one. The card's lock keeps
    // any other writer of this name away; a leftover of a killed run goes.
    unlinkat(dir, temp, 0);
    int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    size_t len = strlen(text);
    ssize_t n = fd < 0 ? -1 : write(fd, text, len);
    if (n != static_cast<ssize_t>(len))
        err = n < 0 ? -errno : -EIO;
    if (fd >= 0 && close(fd) < 0 && err == 0)
        err = -errno;
    if (err == 0 && renameat(dir, temp, dir, name) < 0)
        err = -errno;
    if (err < 0) {
        unlinkat(dir, temp, 0);
        fw_err("cannot write %s/%s: %s\n", journal_dir, name, strerror(-err));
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
    int dir = open_journal_dir();
    if (dir < 0 || unlinkat(dir, name, 0) < 0) {
        int err = dir < 0 ? -dir : errno;
        fw_err("cannot remove %s/%s: %s\n", journal_dir, name, strerror(err));
    }
    if (dir >= 0)
        close(dir);
}

int read_reset_journal(int devnum, reset_journal *j)
{
    char name[32];
    journal_name(devnum, name);
    int dir = open_journal_dir();
    if (dir == -ENOENT)
        return 0;
    if (dir < 0) {
        fw_err("cannot read %s: %s\n", journal_dir, strerror(-dir));
        return dir;
    }
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        close(dir);
        if (err == ENOENT)
            return 0;
        fw_err("cannot read %s/%s: %s\n", journal_dir, name, strerror(err));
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
               journal_dir, name, devnum);
        return -EINVAL;
    }
    return 1;
}
