// SPDX-License-Identifier: GPL-2.0-or-later
// What the card's driver does with a request that reached a card node of
// the right kind: the record read from the caller, the card-address check,
// the injected faults, the bytes moved in the caller's memory, the firmware's
// answer, and the event logged. The supervisor (the simulated host) and
// `npusim serve` (behind the kernel tier's test driver) both answer with it.
#ifndef NPUSIM_DRIVER_H
#define NPUSIM_DRIVER_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "state.h"

namespace npusim {

// The caller's memory, as a DMA engine reaches it.
bool peek(pid_t pid, uint64_t addr, void *buf, size_t len);
bool poke(pid_t pid, uint64_t addr, const void *buf, size_t len);

class CardDriver {
   public:
    CardDriver(State &state, std::function<uint64_t()> now) : state_(state), now_(std::move(now)) {}

    // Each returns 0 or the errno for the caller. `node` names the node in
    // the event log.
    int dma(pid_t pid, int devnum, const std::string &node, bool to_device, uint64_t argp);
    int admin(pid_t pid, int devnum, const std::string &node, uint64_t argp);

   private:
    State &state_;
    std::function<uint64_t()> now_;
    std::map<std::pair<int, uint32_t>, uint32_t> admin_calls_;  // (devnum, opcode) -> successful calls this run
};

}  // namespace npusim

#endif
