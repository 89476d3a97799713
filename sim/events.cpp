// SPDX-License-Identifier: GPL-2.0-or-later
#include "events.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "host.h"

namespace npusim {

// Gives the symbolic name of each errno value the simulator answers with, so a log line shows the
// name rather than the platform's number; 0 reads "ok" and any value not listed reads "EUNKNOWN".
const char *errno_name(int err) {
    switch (err) {
    case 0: return "ok";
    case EINVAL: return "EINVAL";
    case EFAULT: return "EFAULT";
    case EIO: return "EIO";
    case ENOTTY: return "ENOTTY";
    case EBADF: return "EBADF";
    case EBUSY: return "EBUSY";
    case EACCES: return "EACCES";
    case ENODEV: return "ENODEV";
    case ENOENT: return "ENOENT";
    default: return "EUNKNOWN";
    }
}

// The host-side address is always written as "host", so only the card-side address and the length
// vary between requests; snprintf cuts the line at 159 characters when the node name is very long.
std::string dma_event(const std::string &node, bool to_device, const DmaRecord *r, int err) {
    char buf[160];
    const char *req = to_device ? "PDMA_TO_DEVICE" : "PDMA_FROM_DEVICE";
    // A null record prints only node, request and result, as when the request never got as far as
    // reading the record.
    if (!r) {
        snprintf(buf, sizeof buf, "ioctl %s %s => %s", node.c_str(), req, errno_name(err));
    } else if (to_device) {
        snprintf(buf, sizeof buf, "ioctl %s %s src=host dst=0x%" PRIx64 " len=0x%x => %s", node.c_str(), req, r->dst,
                 r->len, errno_name(err));
    } else {
        snprintf(buf, sizeof buf, "ioctl %s %s src=0x%" PRIx64 " dst=host len=0x%x => %s", node.c_str(), req, r->src,
                 r->len, errno_name(err));
    }
    return buf;
}

// `w` must hold the whole 11-word management record; word 0 appears once as the opcode name and
// again as the first entry of the word list.
std::string admin_event(const std::string &node, const uint32_t *w, int err, const uint32_t *answer) {
    std::string s = "ioctl " + node + " NPU_ADMIN_CMD";
    char buf[32];
    if (w) {
        s += " ";
        s += opcode_name(w[0]);
        for (int i = 0; i < 11; i++) {
            snprintf(buf, sizeof buf, "%s0x%x", i ? "," : " words=", w[i]);
            s += buf;
        }
    }
    s += " => ";
    s += errno_name(err);
    // The three answer words are printed only when the command succeeded and the caller supplied
    // them.
    if (!err && answer) {
        for (int i = 0; i < 3; i++) {
            snprintf(buf, sizeof buf, "%s0x%x", i ? "," : " answer=", answer[i]);
            s += buf;
        }
    }
    return s;
}

// format_duration picks the largest exact unit, e.g. 1500000000 ns logs as "sleep 1500ms".
std::string sleep_event(uint64_t ns) { return "sleep " + format_duration(ns); }

std::string open_event(const std::string &path, const char *answer) { return "open-excl " + path + " => " + answer; }

}  // namespace npusim
