// SPDX-License-Identifier: GPL-2.0-or-later
// The busy test and the PCI hot reset of one card: removal from the PCI
// tree, a pulse of the Secondary Bus Reset bit of the bridge above it, and
// a rescan of the bridge's bus.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

// Secondary Bus Reset, bit 6 of a PCI-to-PCI bridge's Bridge Control.
static const unsigned bridge_sbr_bit = 0x40;

bool interrupted_reset_completed;
bool card_reset_started;

// The shell commands of the busy test and the reset, in the order they
// run (the card's address comes from its busname attribute before the
// second). The man page's steps are checked against this table.
enum reset_command {
    CMD_NODES,    // the card's nodes: device number
    CMD_BRIDGE,   // the bridge above the card: card address
    CMD_BELOW,    // what sits below the bridge: bridge address
    CMD_CONTROL,  // the bridge's Bridge Control: bridge address
    CMD_REMOVE,   // the card's removal: card address
    CMD_WRITE,    // a Bridge Control value: bridge address, value
    CMD_RESCAN,   // the rescan of the bridge's bus: bridge address
};
static const char *const reset_commands[] = {
    "ls /dev/npu%d*",
    "basename $(dirname $(readlink /sys/bus/pci/devices/%s))",
    "ls /sys/bus/pci/devices/%s/",
    "setpci -s %s BRIDGE_CONTROL",
    "echo 1 | sudo tee /sys/bus/pci/devices/%s/remove > /dev/null",
    "sudo setpci -s %s BRIDGE_CONTROL=0x%04x",
    "echo 1 | sudo tee /sys/bus/pci/devices/%s/rescan > /dev/null",
};

static void format_command(char cmd[CMD_TEXT_LEN], int which, ...)
{
    va_list ap;
    va_start(ap, which);
    vsnprintf(cmd, CMD_TEXT_LEN, reset_commands[which], ap);
    va_end(ap);
}

static bool is_own_node(const char *path, const void *devnum)
{
    return is_card_node(path, *static_cast<const int *>(devnum));
}

// Lists card N's own nodes: how many, or 0 for none.
static int list_card_nodes(int devnum, dev_path_list nodes)
{
    char cmd[CMD_TEXT_LEN];
    format_command(cmd, CMD_NODES, devnum);
    int n = find_device_list(cmd, nodes, is_own_node, &devnum);
    return n < 0 ? 0 : n;
}

bool is_device_busy(int devnum)
{
    dev_path_list nodes;
    int n = list_card_nodes(devnum, nodes);
    // Nothing to open proves nothing: a card whose nodes cannot be listed
    // is not known to be idle.
    if (n == 0) {
        fw_err("no node of device %d found\n", devnum);
        return true;
    }
    for (int i = 0; i < n; i++) {
        int fd = open(nodes[i], O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd < 0) {
            fw_err("open error: %s\n", strerror(errno));
            return true;
        }
        close(fd);
    }
    return false;
}

// Where a reset takes place: the card's full PCI address and that of the
// bridge above it, whose bus is reset.
struct reset_place {
    char card[CMD_LINE_LEN];
    char bridge[CMD_LINE_LEN];
};

// The card's full PCI address, from its busname attribute. Before an
// update the reset's place is only looked at (report false): the reset
// after the install asks again and reports what it cannot read.
static int query_card_address(int devnum, char card[CMD_LINE_LEN], bool report)
{
    if (read_card_attr(devnum, "busname", card, report) < 0 || !is_pci_address(card)) {
        if (report)
            fw_err("no PCI address for device %d (busname reads \"%s\")\n", devnum, card);
        return -EINVAL;
    }
    return 0;
}

// The address of the bridge whose directory holds the card's.
static int query_bridge_address(const char *card, char bridge[CMD_LINE_LEN], bool report)
{
    char cmd[CMD_TEXT_LEN];
    format_command(cmd, CMD_BRIDGE, card);
    if (exec_query(cmd, bridge, report) < 0 || !is_pci_address(bridge)) {
        if (report)
            fw_err("no PCI bridge above %s (its parent is \"%s\")\n", card, bridge);
        return -EINVAL;
    }
    return 0;
}

static int find_reset_place(int devnum, reset_place *p, bool report)
{
    *p = {};
    if (query_card_address(devnum, p->card, report) < 0 ||
        query_bridge_address(p->card, p->bridge, report) < 0)
        return -EINVAL;
    return 0;
}

static int query_bridge_control(const char *bridge, unsigned *value)
{
    char cmd[CMD_TEXT_LEN];
    char answer[CMD_LINE_LEN] = {};
    format_command(cmd, CMD_CONTROL, bridge);
    if (exec_cmd(cmd, answer) < 0 || !parse_control_value(answer, value)) {
        fw_err("cannot read BRIDGE_CONTROL of bridge %s (setpci answered \"%s\")\n", bridge,
               answer);
        return -EINVAL;
    }
    return 0;
}

static bool pci_device_exists(const char *address)
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s", address);
    return access(path, F_OK) == 0;
}

static bool is_other_device(const char *name, const void *card)
{
    return is_pci_address(name) && strcmp(name, static_cast<const char *>(card)) != 0;
}

// Whether anything but the card itself sits below the bridge. A secondary
// bus reset would hit it too.
static bool bridge_is_shared(const reset_place &p)
{
    char cmd[CMD_TEXT_LEN];
    dev_path_list below;
    format_command(cmd, CMD_BELOW, p.bridge);
    return find_device_list(cmd, below, is_other_device, p.card) > 0;
}

// The bridge is this run's to reset: its lock taken, and nothing but the
// card below it. Under the lock, no run on another card below the bridge
// is between its look at the bus and the card's return.
static int claim_bridge(const reset_place &p)
{
    int rc = lock_bridge(p.bridge);
    if (rc < 0)
        return rc;
    if (bridge_is_shared(p)) {
        fw_err("bridge %s has other devices below it: its secondary bus reset would reset "
               "them too\n",
               p.bridge);
        return -EBUSY;
    }
    return 0;
}

// A wait of the reset; a signal that arrived meanwhile is reported.
static void pause_us(long us)
{
    // usleep takes less than a second; the reset waits three.
    timespec ts{us / 1000000, us % 1000000 * 1000};
    nanosleep(&ts, nullptr);
    note_held_signals(false);
}

static int run_step(const char *what, const char *cmd)
{
    int status = exec_system(cmd);
    note_held_signals(false);
    if (status != 0) {
        fw_err("%s failed: \"%s\" exited with status %d\n", what, cmd, status);
        return -EIO;
    }
    return 0;
}

static int write_bridge_control(const char *what, const char *bridge, unsigned value)
{
    char cmd[CMD_TEXT_LEN];
    format_command(cmd, CMD_WRITE, bridge, value);
    return run_step(what, cmd);
}

static int rescan_bridge(const char *bridge)
{
    char cmd[CMD_TEXT_LEN];
    fw_info("Rescan NPU Device\n");
    format_command(cmd, CMD_RESCAN, bridge);
    return run_step("rescan", cmd);
}

// After a rescan the kernel probes the card again and its driver creates
// the nodes anew; a card that does not come back within five seconds is not
// coming back.
static const int card_back_polls = 50;
static const long card_back_interval = 100000;

static bool card_is_back(int devnum, const char *card)
{
    return pci_device_exists(card) && npu_device_nodes_present(devnum);
}

// 0 once the card is back, -ENODEV when it does not come.
static int wait_for_card(int devnum, const char *card)
{
    if (dry_run)
        return 0;
    for (int i = 0; i < card_back_polls; i++) {
        pause_us(card_back_interval);
        if (card_is_back(devnum, card))
            return 0;
    }
    return -ENODEV;
}

// Releases the bus: the bridge's value without the reset bit, then the
// three seconds the cards below it need before they are looked for.
static int release_bus(const char *bridge, unsigned control)
{
    int rc = write_bridge_control("release secondary bus reset", bridge,
                                  control & ~bridge_sbr_bit);
    pause_us(3000000);
    return rc;
}

int device_state(int devnum)
{
    int rc = claim_device(devnum);
    if (rc < 0)
        return rc;
    dev_path_list nodes;
    if (list_card_nodes(devnum, nodes) == 0) {
        fw_err("device %d not found: no node /dev/npu%d* on this host\n", devnum, devnum);
        return -ENODEV;
    }
    return is_device_busy(devnum) ? -EBUSY : 0;
}

int check_reset(int devnum)
{
    int rc = check_reset_journal(devnum);
    if (rc < 0)
        return rc;
    // What cannot be read here, the reset after the install reports.
    reset_place p;
    if (find_reset_place(devnum, &p, false) < 0)
        return 0;
    return claim_bridge(p);
}

int hot_reset_device(int devnum)
{
    int rc = device_state(devnum);
    if (rc == -EINTR || rc == -ENODEV)
        return rc;
    if (rc < 0) {
        fw_err("can not use device\n");
        return -EBUSY;
    }
    // Everything the reset writes comes from these answers, and every
    // refusal that can be known is made, before the first change.
    reset_place p;
    unsigned control = 0;
    if (find_reset_place(devnum, &p, true) < 0)
        return -EINVAL;
    rc = claim_bridge(p);
    if (rc == 0 && query_bridge_control(p.bridge, &control) < 0)
        return -EINVAL;

    // From the removal until the bus is released and rescanned, nothing
    // may stop the reset but a kill, after which the journal lets the next
    // run finish it.
    signal_hold hold;
    if (rc == 0)
        rc = write_reset_journal(devnum, p.card, p.bridge, control);
    if (rc < 0) {
        fw_err("can not use device\n");
        return -EBUSY;
    }
    fw_info("Remove NPU Device\n");
    if (!dry_run)
        card_reset_started = true;
    char cmd[CMD_TEXT_LEN];
    format_command(cmd, CMD_REMOVE, p.card);
    // A card that is still bound to its driver must not see its bus reset.
    // Whether a removal that reported failure removed the card is not
    // known, so its journal stays for the next run to finish.
    if (run_step("remove", cmd) < 0)
        return -EIO;
    pause_us(100000);

    fw_info("Reset NPU Device\n");
    // Once the reset bit may be set, the bus is always released and
    // rescanned, whatever failed before.
    bool failed = write_bridge_control("assert secondary bus reset", p.bridge,
                                       control | bridge_sbr_bit) < 0;
    pause_us(50000);
    failed |= release_bus(p.bridge, control) < 0;
    failed |= rescan_bridge(p.bridge) < 0;
    if (failed)
        return -EIO;
    remove_reset_journal(devnum);
    if (wait_for_card(devnum, p.card) < 0) {
        fw_err("device %d (%s) did not come back after the rescan\n", devnum, p.card);
        return -EIO;
    }
    return 0;
}

// Drops a journal that is not completed, saying why.
static void drop_reset_journal(int devnum, const char *why)
{
    fw_info("Dropping %s/npu%d.reset: %s\n", run_dir, devnum, why);
    remove_reset_journal(devnum);
}

// A reset that a killed run left between the removal and the rescan,
// completed from where it took place, never applied blindly: the bridge's
// bus is released only if it is still held in reset, with the bridge's
// current value less the reset bit, and rescanned only if it was held or
// the card is not back. Then the run goes on.
static int complete_interrupted_reset(int devnum)
{
    reset_journal j;
    int found = read_reset_journal(devnum, &j);
    if (found <= 0)
        return found;
    char boot[BOOT_ID_LEN];
    current_boot_id(boot);
    char why[96];
    if (strcmp(boot, j.boot) != 0) {
        drop_reset_journal(devnum, "it was written during an earlier boot");
        return 0;
    }
    if (!pci_device_exists(j.bridge)) {
        snprintf(why, sizeof(why), "its bridge %s no longer exists", j.bridge);
        drop_reset_journal(devnum, why);
        return 0;
    }
    int rc = lock_bridge(j.bridge);
    unsigned control = 0;
    if (rc < 0 || query_bridge_control(j.bridge, &control) < 0)
        return rc < 0 ? rc : -EINVAL;
    bool held = (control & bridge_sbr_bit) != 0;
    if (!held && pci_device_exists(j.card)) {
        snprintf(why, sizeof(why), "card %s is back and bridge %s not in reset", j.card,
                 j.bridge);
        drop_reset_journal(devnum, why);
        return 0;
    }

    signal_hold hold;
    card_reset_started = true;
    fw_info("Completing the interrupted reset of device %d (card %s, bridge %s)\n", devnum,
            j.card, j.bridge);
    if ((held && release_bus(j.bridge, control) < 0) || rescan_bridge(j.bridge) < 0)
        return -EIO;
    remove_reset_journal(devnum);
    interrupted_reset_completed = true;
    // A card that does not come back is reported; the run's own look at
    // the card then finds it missing.
    if (wait_for_card(devnum, j.card) < 0)
        fw_err("device %d (%s) did not come back after the rescan\n", devnum, j.card);
    return stop_signal() != 0 ? -EINTR : 0;
}

int claim_device(int devnum)
{
    int rc = lock_device(devnum);
    return rc < 0 ? rc : complete_interrupted_reset(devnum);
}
