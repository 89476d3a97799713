// SPDX-License-Identifier: GPL-2.0-or-later
// The busy test and the PCI hot reset of one card: removal from the PCI
// tree, a pulse of the Secondary Bus Reset bit of the bridge above it, and
// a rescan of the bridge's bus.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"

// Secondary Bus Reset, bit 6 of a PCI-to-PCI bridge's Bridge Control.
static const unsigned bridge_sbr_bit = 0x40;

static bool is_own_node(const char *path, const void *devnum)
{
    return is_card_node(path, *static_cast<const int *>(devnum));
}

bool is_device_busy(int devnum)
{
    char cmd[CMD_LINE_LEN];
    dev_path_list nodes;
    snprintf(cmd, sizeof(cmd), "ls /dev/npu%d*", devnum);
    int n = find_device_list(cmd, nodes, is_own_node, &devnum);
    // Nothing to open proves nothing: a card whose nodes cannot be listed
    // is not known to be idle.
    if (n <= 0) {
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

// The card's full PCI address, from its busname attribute.
static int query_card_address(int devnum, char card[CMD_LINE_LEN])
{
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "cat /sys/class/npu_mgmt/npu%d_mgmt/busname", devnum);
    if (exec_cmd(cmd, card) < 0 || !is_pci_address(card)) {
        fw_err("no PCI address for device %d (busname reads \"%s\")\n", devnum, card);
        return -EINVAL;
    }
    return 0;
}

// The address of the bridge whose directory holds the card's.
static int query_bridge_address(const char *card, char bridge[CMD_LINE_LEN])
{
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "basename $(dirname $(readlink /sys/bus/pci/devices/%s))", card);
    if (exec_cmd(cmd, bridge) < 0 || !is_pci_address(bridge)) {
        fw_err("no PCI bridge above %s (its parent is \"%s\")\n", card, bridge);
        return -EINVAL;
    }
    return 0;
}

static int query_bridge_control(const char *bridge, unsigned *value)
{
    char cmd[512];
    char answer[CMD_LINE_LEN] = {};
    snprintf(cmd, sizeof(cmd), "setpci -s %s BRIDGE_CONTROL", bridge);
    if (exec_cmd(cmd, answer) < 0 || !parse_control_value(answer, value)) {
        fw_err("cannot read BRIDGE_CONTROL of bridge %s (setpci answered \"%s\")\n", bridge,
               answer);
        return -EINVAL;
    }
    return 0;
}

static bool is_other_device(const char *name, const void *card)
{
    return is_pci_address(name) && strcmp(name, static_cast<const char *>(card)) != 0;
}

// Whether anything but the card itself sits below the bridge. A secondary
// bus reset would hit it too.
static bool bridge_is_shared(const char *bridge, const char *card)
{
    char cmd[512];
    dev_path_list below;
    snprintf(cmd, sizeof(cmd), "ls /sys/bus/pci/devices/%s/", bridge);
    return find_device_list(cmd, below, is_other_device, card) > 0;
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
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "sudo setpci -s %s BRIDGE_CONTROL=0x%04x", bridge, value);
    return run_step(what, cmd);
}

static int rescan_bridge(const char *bridge)
{
    char cmd[512];
    fw_info("Rescan NPU Device\n");
    snprintf(cmd, sizeof(cmd), "echo 1 | sudo tee /sys/bus/pci/devices/%s/rescan > /dev/null",
             bridge);
    return run_step("rescan", cmd);
}

// After a rescan the kernel probes the card again and its driver creates
// the nodes anew; a card that does not come back within five seconds is not
// coming back.
static const int card_back_polls = 50;
static const long card_back_interval = 100000;

static bool card_is_back(int devnum, const char *card)
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s", card);
    return access(path, F_OK) == 0 && npu_device_nodes_present(devnum);
}

static bool wait_for_card(int devnum, const char *card)
{
    for (int i = 0; i < card_back_polls; i++) {
        pause_us(card_back_interval);
        if (card_is_back(devnum, card))
            return true;
    }
    return false;
}

// The end of every reset, and all that an interrupted one still needs:
// the bus released from the value read before the reset, a rescan, and the
// card back. Once the bus is released and rescanned the journal goes.
// -ENODEV when the card does not come back.
static int release_and_rescan(int devnum, const char *card, const char *bridge,
                              unsigned control)
{
    // The old value goes back without the reset bit: a bridge found
    // holding its bus in reset would otherwise keep the card there.
    bool failed = write_bridge_control("release secondary bus reset", bridge,
                                       control & ~bridge_sbr_bit) < 0;
    pause_us(3000000);
    failed |= rescan_bridge(bridge) < 0;
    if (failed)
        return -EIO;
    if (dry_run)
        return 0;
    remove_reset_journal(devnum);
    return wait_for_card(devnum, card) ? 0 : -ENODEV;
}

int hot_reset_device(int devnum)
{
    int rc = claim_device(devnum);
    if (rc == -EINTR)
        return rc;
    if (rc < 0 || is_device_busy(devnum)) {
        fw_err("can not use device\n");
        return -EBUSY;
    }
    fw_info("Remove NPU Device\n");

    // Everything the reset writes comes from these answers, so all are
    // read and checked before the first command that changes anything.
    char card[CMD_LINE_LEN] = {};
    char bridge[CMD_LINE_LEN] = {};
    unsigned control = 0;
    if (query_card_address(devnum, card) < 0 || query_bridge_address(card, bridge) < 0 ||
        query_bridge_control(bridge, &control) < 0)
        return -EINVAL;

    // From the removal until the bus is released and rescanned, nothing
    // may stop the reset but a kill, after which the journal lets the next
    // run finish it.
    signal_hold hold;
    if (write_reset_journal(devnum, card, bridge, control) < 0)
        return -EIO;
    char cmd[512];
    snprintf(cmd, sizeof(cmd), "echo 1 | sudo tee /sys/bus/pci/devices/%s/remove > /dev/null",
             card);
    // A card that is still bound to its driver must not see its bus reset.
    // Whether a removal that reported failure removed the card is not
    // known, so its journal stays for the next run to finish.
    if (run_step("remove", cmd) < 0)
        return -EIO;
    pause_us(100000);

    fw_info("Reset NPU Device\n");
    if (bridge_is_shared(bridge, card)) {
        fw_err("bridge %s has other devices below it; secondary bus reset skipped\n", bridge);
        if (rescan_bridge(bridge) == 0)
            remove_reset_journal(devnum);
        return -EBUSY;
    }
    // Once the reset bit may be set, the old value always goes back and
    // the bus is always rescanned, whatever failed before.
    bool failed = write_bridge_control("assert secondary bus reset", bridge,
                                       control | bridge_sbr_bit) < 0;
    pause_us(50000);
    rc = release_and_rescan(devnum, card, bridge, control);
    if (rc == -ENODEV)
        fw_err("device %d (%s) did not come back after the rescan\n", devnum, card);
    return failed || rc < 0 ? -EIO : 0;
}

// A reset that a killed run left between the removal and the rescan.
static int complete_interrupted_reset(int devnum)
{
    reset_journal j;
    int found = read_reset_journal(devnum, &j);
    if (found <= 0)
        return found;
    signal_hold hold;
    fw_info("Completing the interrupted reset of device %d (card %s, bridge %s)\n", devnum,
            j.card, j.bridge);
    int rc = release_and_rescan(devnum, j.card, j.bridge, j.control);
    if (rc == -ENODEV)
        fw_err("device %d (%s) did not come back after the rescan\n", devnum, j.card);
    if (rc < 0)
        return rc;
    return stop_signal() != 0 ? -EINTR : 0;
}

int claim_device(int devnum)
{
    int rc = lock_device(devnum);
    return rc < 0 ? rc : complete_interrupted_reset(devnum);
}
