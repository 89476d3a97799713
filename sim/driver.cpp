// SPDX-License-Identifier: GPL-2.0-or-later
#include "driver.h"

#include <sys/uio.h>

#include <cerrno>
#include <vector>

#include "events.h"
#include "firmware.h"
#include "npu_card.h"
#include "uapi/npu_ioctl.h"

namespace npusim {

// Carries out the simulated driver's DMA and management requests in a caller's memory, through
// process_vm_readv and process_vm_writev, which count as success only when every byte moved. dma
// reads the caller's pdma_xfer, checks the card address, applies injected faults and copies
// between the caller's buffer and card memory. admin reads the eleven-word command, lets Firmware
// answer it and writes the words back. Each request logs one event, failures included.
bool peek(pid_t pid, uint64_t addr, void *buf, size_t len) {
    iovec local{buf, len}, remote{reinterpret_cast<void *>(addr), len};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool poke(pid_t pid, uint64_t addr, const void *buf, size_t len) {
    iovec local{const_cast<void *>(buf), len}, remote{reinterpret_cast<void *>(addr), len};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

int CardDriver::dma(pid_t pid, int devnum, const std::string &node, bool to_device, uint64_t argp) {
    pdma_xfer x;
    if (!peek(pid, argp, &x, sizeof x)) {
        state_.event(dma_event(node, to_device, nullptr, EFAULT));
        return EFAULT;
    }
    DmaRecord r{x.src, x.dst, x.len};
    Card *card = state_.host.card(devnum);
    const uint64_t dev_addr = to_device ? x.dst : x.src;
    const uint64_t host_addr = to_device ? x.src : x.dst;
    // The request is checked first; only a request the driver would run meets the card's fault.
    int err = 0;
    // The card address must carry DMA_ADDR_OFFSET and the range must fit in card memory; len is
    // compared with the room left instead of being added to the offset, so a huge len cannot wrap
    // past the check.
    if (dev_addr < DMA_ADDR_OFFSET || dev_addr - DMA_ADDR_OFFSET > kCardMemorySize ||
        x.len > kCardMemorySize - (dev_addr - DMA_ADDR_OFFSET))
        err = EINVAL;
    else if ((to_device ? card->faults.dma_to_fail : card->faults.dma_from_fail).hits(dev_addr - DMA_ADDR_OFFSET))
        err = EIO;
    if (!err && x.len) {
        const uint64_t at = dev_addr - DMA_ADDR_OFFSET;
        uint8_t *mem = state_.memory(devnum) + at;
        if (to_device) {
            if (!peek(pid, host_addr, mem, x.len)) err = EFAULT;
        } else if (!poke(pid, host_addr, mem, x.len)) {
            err = EFAULT;
        } else if (card->faults.corrupt_readback && at <= FW_IMAGE_ADDR && FW_IMAGE_ADDR < at + x.len) {
            uint8_t flipped = static_cast<uint8_t>(mem[FW_IMAGE_ADDR - at] ^ 0xff);
            if (!poke(pid, host_addr + (FW_IMAGE_ADDR - at), &flipped, 1)) err = EFAULT;
        }
    }
    state_.event(dma_event(node, to_device, &r, err));
    return err;
}

int CardDriver::admin(pid_t pid, int devnum, const std::string &node, uint64_t argp) {
    uint32_t w[11];
    if (!peek(pid, argp, w, sizeof w)) {
        state_.event(admin_event(node, nullptr, EFAULT, nullptr));
        return EFAULT;
    }
    // Kept because fw.command rewrites w in place; the event shows the command as sent.
    const uint32_t sent[11] = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10]};
    Card *card = state_.host.card(devnum);
    uint32_t &calls = admin_calls_[std::make_pair(devnum, w[0])];
    for (const auto &f : card->faults.mgmt)
        if (f.fail && f.opcode == w[0] && calls >= f.after) {
            state_.event(admin_event(node, sent, EIO, nullptr));
            return EIO;
        }
    // What the firmware does about a command is logged after the command itself.
    std::vector<std::string> consequences;
    Firmware fw{*card, state_.memory(devnum), [&](const std::string &l) { consequences.push_back(l); }};
    fw.command(w, now_());
    int err = poke(pid, argp, w, sizeof w) ? 0 : EFAULT;
    // Only a call whose answer reached the caller counts towards a fault's after threshold.
    if (!err) calls++;
    state_.event(admin_event(node, sent, err, w + 7));
    for (const auto &l : consequences) state_.event(l);
    return err;
}

}  // namespace npusim
