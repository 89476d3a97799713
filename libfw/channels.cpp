// SPDX-License-Identifier: GPL-2.0-or-later
// The three channels of one card: ch0 carries host-to-device DMA, ch1
// device-to-host DMA, the management node the firmware's commands.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "internal.h"

int ch0_fd;
int ch1_fd;
int mgmt_fd;

struct channel {
    int *fd;
    const char *path_fmt;
    int flags;
};

static const channel channels[] = {
    {&ch0_fd, "/dev/npu%dch0", O_WRONLY},
    {&ch1_fd, "/dev/npu%dch1", O_RDONLY},
    {&mgmt_fd, "/dev/npu%d_mgmt", O_RDWR},
};

int npu_device_open(int devnum)
{
    for (const channel &ch : channels) {
        char path[32] = {};
        snprintf(path, sizeof(path), ch.path_fmt, devnum);
        // Not inherited by the commands a program starts while it works
        // with the card.
        *ch.fd = open(path, ch.flags | O_CLOEXEC);
        if (*ch.fd < 0) {
            int err = errno;
            fw_err("%s open failed: %s\n", path, strerror(err));
            return -err;
        }
    }
    return 0;
}

void npu_device_close()
{
    // Reverse order of opening. A closed or never-opened channel holds -1
    // and is skipped, so a second close, or a close after a failed open,
    // cannot close a descriptor that now belongs to something else.
    for (int i = 2; i >= 0; i--) {
        int *fd = channels[i].fd;
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool npu_device_nodes_present(int devnum)
{
    for (const channel &ch : channels) {
        char path[32] = {};
        snprintf(path, sizeof(path), ch.path_fmt, devnum);
        if (access(path, F_OK) < 0)
            return false;
    }
    return true;
}
