// SPDX-License-Identifier: GPL-2.0-or-later
// Discovery of the cards present, their bus addresses and the device table.
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

// Maps each card's shortened busname to its device number, or to ambiguous_bdf when two cards
// share it; scan_bdf fills it and devnum_bdf, and bdf_to_devnum and devnum_to_bdf read them.
std::map<std::string, int> bdf_devnum;
std::map<int, std::string> devnum_bdf;

// -name matches the whole file name and -o takes either pattern, so npu0 to npu99 are found while
// npu3ch0 or npu3_mgmt are not.
static const char discovery_cmd[] = "find /dev -name 'npu[0-9]' -o -name 'npu[0-9][0-9]'";

// Marks, in bdf_devnum, a bus address that cards in several PCI domains
// share: it names no card, since either could be the wrong one.
static const int ambiguous_bdf = -1;

static bool is_device_path(const char *path, const void *)
{
    // The second argument is the context pointer of find_device_list, not used here.
    return devnum_of_path(path) >= 0;
}

static int discover(dev_path_list list)
{
    int n = find_device_list(discovery_cmd, list, is_device_path, nullptr);
    // A failed search counts as no cards, so every caller's loop runs zero times.
    return n < 0 ? 0 : n;
}

int read_card_attr(int devnum, const char *attr, char out[CMD_LINE_LEN], bool report)
{
    char cmd[CMD_TEXT_LEN];
    // Goes through exec_query as a shell command, unlike read_attribute below.
    snprintf(cmd, sizeof(cmd), "cat /sys/class/npu_mgmt/npu%d_mgmt/%s", devnum, attr);
    return exec_query(cmd, out, report);
}

void scan_bdf()
{
    dev_path_list list;
    int n = discover(list);
    for (int i = 0; i < n; i++) {
        int devnum = devnum_of_path(list[i]);
        char bdf[CMD_LINE_LEN] = {};
        // The result is not checked: bdf starts zeroed, so a failed read that writes nothing
        // leaves it empty, and the test below skips the card.
        read_card_attr(devnum, "busname", bdf);
        str_cut(bdf, 0, 5);
        // Without a readable busname the card has no address to be found by.
        if (bdf[0] == '\0')
            continue;
        // Cards 0 and 2 with the same short address: card 0 is stored, then card 2 finds 0, not 2,
        // and marks it -1. A third such card finds -1 and leaves it. The same card seen again
        // keeps its number.
        auto it = bdf_devnum.find(bdf);
        if (it != bdf_devnum.end() && it->second != devnum)
            it->second = ambiguous_bdf;
        else
            bdf_devnum[bdf] = devnum;
        devnum_bdf[devnum] = bdf;
    }
}

void bdf_to_devnum(const char *bdf, int *devnum)
{
    auto it = bdf_devnum.find(bdf);
    // Both an unknown and an ambiguous address give -1.
    if (it == bdf_devnum.end()) {
        fw_err("no such bdf\n");
        *devnum = -1;
    } else if (it->second == ambiguous_bdf) {
        fw_err("bdf %s is ambiguous: cards in more than one PCI domain have it\n", bdf);
        *devnum = -1;
    } else {
        *devnum = it->second;
    }
}

int select_device(const char *bdf, int devnum)
{
    // A bdf, when given, takes precedence over devnum; when its lookup fails, devnum is left as
    // the caller passed it.
    if (bdf) {
        fw_info("Find device with bdf %s\n", bdf);
        int found = -1;
        bdf_to_devnum(bdf, &found);
        if (found >= 0) {
            devnum = found;
            fw_info("Found device %s, transformed device_id = %d\n", bdf, found);
        } else {
            fw_error_at("main", __LINE__, "wrong bdf\n");
        }
    }
    // Returns devnum even when negative, after the report.
    if (devnum < 0)
        fw_error_at("main", __LINE__,
                    "Please input bdf or device number of npu in right format... \n");
    return devnum;
}

void devnum_to_bdf(int devnum, char *bdf)
{
    auto it = devnum_bdf.find(devnum);
    if (it == devnum_bdf.end()) {
        bdf[0] = '\0';
        return;
    }
    // Copies the terminator too, so bdf must hold the stored text plus one byte.
    memcpy(bdf, it->second.c_str(), it->second.size() + 1);
}

void print_device_list()
{
    dev_path_list list;
    int n = discover(list);
    printf("==========================================\n");
    printf(" dev_id     dev_name      fw_version\n");
    printf("==========================================\n");
    for (int i = 0; i < n; i++) {
        int devnum = devnum_of_path(list[i]);
        char version[CMD_LINE_LEN] = {};
        read_card_attr(devnum, "fw_version", version);
        // version was zeroed, so a failed read prints an empty column.
        printf("%4d       %s      %s\n", devnum, list[i], version);
    }
    printf("\n");
}

// A sysfs attribute's text without its line end, bytes as they are: the
// JSON writer escapes them. false when it cannot be read. Read directly,
// not with read_card_attr: the record of a run is not part of the run, and
// must not add commands to what --verbose shows.
static bool read_attribute(const char *path, char text[CMD_LINE_LEN])
{
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A single read of at most CMD_LINE_LEN - 1 bytes leaves room for the NUL; longer text is cut,
    // then at its first line end.
    ssize_t n = read(fd, text, CMD_LINE_LEN - 1);
    close(fd);
    if (n < 0)
        return false;
    text[n] = '\0';
    text[strcspn(text, "\n")] = '\0';
    return true;
}

bool read_firmware_version(int devnum, char version[CMD_LINE_LEN])
{
    char path[64];
    snprintf(path, sizeof(path), "/sys/class/npu_mgmt/npu%d_mgmt/fw_version", devnum);
    return read_attribute(path, version);
}

void read_card_info(int devnum, card_info *c)
{
    memset(c, 0, sizeof(*c));
    c->devnum = devnum;
    snprintf(c->node, sizeof(c->node), "/dev/npu%d", devnum);
    char path[CMD_LINE_LEN + 64];
    snprintf(path, sizeof(path), "/sys/class/npu_mgmt/npu%d_mgmt/busname", devnum);
    // An attribute that reads but is empty also counts as no bus.
    c->has_bus = read_attribute(path, c->pci_address) && c->pci_address[0] != '\0';
    if (c->has_bus) {
        memcpy(c->bus, c->pci_address, sizeof(c->bus));
        if (is_pci_address(c->bus))
            str_cut(c->bus, 0, 5);
    }
    // The bridge is the directory the card's PCI directory sits in.
    char link[CMD_LINE_LEN];
    snprintf(path, sizeof(path), "/sys/bus/pci/devices/%s", c->pci_address);
    // Example: a link ending in 0000:00:1c.0/0000:01:00.0 is cut at its last slash, leaving
    // 0000:00:1c.0, which becomes the bridge only if is_pci_address accepts it.
    ssize_t n = c->has_bus && is_pci_address(c->pci_address)
                    ? readlink(path, link, sizeof(link) - 1)
                    : -1;
    if (n > 0) {
        link[n] = '\0';
        char *slash = strrchr(link, '/');
        if (slash)
            *slash = '\0';
        slash = strrchr(link, '/');
        const char *parent = slash ? slash + 1 : link;
        c->has_bridge = is_pci_address(parent);
        if (c->has_bridge)
            snprintf(c->bridge, sizeof(c->bridge), "%s", parent);
    }
    c->has_firmware = read_firmware_version(devnum, c->firmware);
}

int list_cards(card_info cards[DEV_LIST_ENTRIES])
{
    dev_path_list list;
    int n = discover(list);
    for (int i = 0; i < n; i++) {
        read_card_info(devnum_of_path(list[i]), &cards[i]);
        // The node read_card_info built from the number is replaced by the path find reported.
        memcpy(cards[i].node, list[i], sizeof(cards[i].node));
    }
    return n;
}

void json_card(json_doc *j, const char *key, const card_info &c)
{
    json_object(j, key);
    json_int(j, "device", c.devnum);
    json_string(j, "node", c.node);
    // A field that could not be read is passed as nullptr rather than as empty text.
    json_string(j, "bus", c.has_bus ? c.bus : nullptr);
    json_string(j, "pci_address", c.has_bus ? c.pci_address : nullptr);
    json_string(j, "bridge", c.has_bridge ? c.bridge : nullptr);
    json_string(j, "firmware", c.has_firmware ? c.firmware : nullptr);
    json_end_object(j);
}

void print_cards_json()
{
    // Static storage, so these are not on the stack; each call refills them through list_cards and
    // json_init.
    static card_info cards[DEV_LIST_ENTRIES];
    int n = list_cards(cards);
    static json_doc j;
    json_init(&j);
    json_object(&j, nullptr);
    json_array(&j, "cards");
    for (int i = 0; i < n; i++)
        json_card(&j, nullptr, cards[i]);
    json_end_array(&j);
    json_end_object(&j);
    json_emit(&j);
}
