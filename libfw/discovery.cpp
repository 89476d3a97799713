// SPDX-License-Identifier: GPL-2.0-or-later
// Discovery of the cards present, their bus addresses and the device table.
#include <cstdio>
#include <cstring>

#include "internal.h"

std::map<std::string, int> bdf_devnum;
std::map<int, std::string> devnum_bdf;

static const char discovery_cmd[] = "find /dev -name 'npu[0-9]' -o -name 'npu[0-9][0-9]'";

// Marks, in bdf_devnum, a bus address that cards in several PCI domains
// share: it names no card, since either could be the wrong one.
static const int ambiguous_bdf = -1;

static bool is_device_path(const char *path, const void *)
{
    return devnum_of_path(path) >= 0;
}

static int discover(dev_path_list list)
{
    int n = find_device_list(discovery_cmd, list, is_device_path, nullptr);
    return n < 0 ? 0 : n;
}

int read_card_attr(int devnum, const char *attr, char out[CMD_LINE_LEN], bool report)
{
    char cmd[CMD_TEXT_LEN];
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
        read_card_attr(devnum, "busname", bdf);
        str_cut(bdf, 0, 5);
        // Without a readable busname the card has no address to be found by.
        if (bdf[0] == '\0')
            continue;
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
        printf("%4d       %s      %s\n", devnum, list[i], version);
    }
    printf("\n");
}
