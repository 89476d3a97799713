// SPDX-License-Identifier: GPL-2.0-or-later
// Lines of the event log. Each line tells one thing the host saw, in the
// order it happened, and carries nothing that varies between identical runs
// (no pids, no host buffer addresses).
#ifndef NPUSIM_EVENTS_H
#define NPUSIM_EVENTS_H

#include <cstdint>
#include <string>

namespace npusim {

const char *errno_name(int err);  // "ok" for 0

struct DmaRecord {
    uint64_t src, dst;
    uint32_t len;
};

// ioctl NODE PDMA_TO_DEVICE src=host dst=0x801f00000 len=0x100000 => ok
// `record` null: the record was not read (wrong node, unreadable, no card).
std::string dma_event(const std::string &node, bool to_device, const DmaRecord *record, int err);

// ioctl NODE NPU_ADMIN_CMD FW_VERSION words=0x68,... => ok answer=0x1,0x21,0x0
std::string admin_event(const std::string &node, const uint32_t *words, int err, const uint32_t *answer);

std::string sleep_event(uint64_t ns);
std::string open_event(const std::string &path, const char *answer);

}  // namespace npusim

#endif
