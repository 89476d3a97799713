// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated host: its cards, their bridges, firmware state and faults.
// One text format serves both as the host description a test writes and as
// the state npusim keeps between runs, so a test can read or edit either.
// Each line of a card is one row of a table in host.cpp, which the parser,
// the writer and `show` all walk.
#ifndef NPUSIM_HOST_H
#define NPUSIM_HOST_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace npusim {

constexpr int kMaxCards = 16;
constexpr uint64_t kCardMemorySize = 0x2000000;  // 32 MiB of device addresses

// A named card-memory area: where it lies and what its unwritten bytes read.
struct Area {
    const char *name;
    uint64_t addr, size;
    uint8_t fill;
};
extern const Area kAreas[4];             // debug, flash, cursor, staging
const Area *area_at(uint64_t dev_addr);  // null when no area starts there

// The management opcodes by name, as host descriptions and the event log
// spell them.
const char *opcode_name(uint32_t op);  // "UNKNOWN" for codes the firmware lacks
bool opcode_by_name(const std::string &name, uint32_t *op);

// A stretch of host clock; `never` marks a job that does not finish.
struct Duration {
    bool never = false;
    uint64_t ns = 0;
};

// A management opcode that misbehaves: either its request fails with EIO
// once `after` calls of it have succeeded in the current run, or it is
// answered with a fixed status.
struct MgmtFault {
    uint32_t opcode = 0;
    bool fail = false;
    uint32_t after = 0;
    uint32_t status = 0;
};

// DMA requests in one direction that fail with EIO: all of them, or only
// those for one card-memory area (by its device address).
struct DmaFault {
    bool on = false;
    bool any_area = true;
    uint64_t area = 0;

    bool hits(uint64_t dev_addr) const { return on && (any_area || dev_addr == area); }
    explicit operator bool() const { return on; }
};

// File contents to load into card memory at a device address.
struct Fixture {
    uint64_t addr = 0;
    std::string file;
};

// What the firmware is doing in the background; done once the host clock
// reaches start + the job kind's duration.
struct Job {
    std::string kind;  // "" (idle), whole, partial, recovery, migration
    uint64_t start = 0;
    std::string version;
};

// What `fault none` clears: the injected faults and the job durations.
struct Faults {
    Duration install{false, 3000000000ULL};
    Duration migrate{false, 2000000000ULL};
    Duration recover{false, 3000000000ULL};

    DmaFault dma_to_fail;
    DmaFault dma_from_fail;
    bool corrupt_readback = false;
    bool no_rescan = false;
    std::vector<MgmtFault> mgmt;
    std::set<std::string> busy_nodes;
    std::set<std::string> noaccess_nodes;
};

// The suffixes of a card's nodes after its name (npu0, npu0ch0, npu0ch1,
// npu0_mgmt), in the order the kernel driver numbers them.
inline constexpr const char *kNodeSuffix[] = {"", "ch0", "ch1", "_mgmt"};
inline constexpr size_t kNodeKinds = sizeof kNodeSuffix / sizeof kNodeSuffix[0];

struct Card {
    int devnum = 0;
    std::string node;                      // base node name: npu7, or npu07
    std::string address;                   // full PCI address with domain
    std::string bridge;                    // upstream bridge address, "" when on the root bus
    bool bridge_given = false;             // else placed above the card's own bus
    uint16_t bridge_control = 0x0010;      // the bridge's Bridge Control at power-on
    uint16_t bridge_control_now = 0x0010;  // ... and as last written

    bool has_busname = true;
    bool has_fw_version = true;
    std::set<std::string> missing_nodes;
    std::vector<Fixture> fixtures;  // loaded at init or `set`, not kept in state

    Faults faults;

    // Firmware and bus state.
    bool present = true;
    std::string version = "1.0.0";  // the running firmware
    Job job;
    std::string pending_kind;  // installed image waiting for a reset: whole / partial
    std::string pending_version;
    std::string trial_of;  // running a partial update not yet migrated; version to fall back to
    bool migrated = false;
    std::string recovery_version;
    bool recovery_done = false;

    // The node of the given kind (an index of kNodeSuffix).
    std::string node_name(size_t kind) const { return node + kNodeSuffix[kind]; }
    std::string mgmt_class_name() const { return "npu" + std::to_string(devnum) + "_mgmt"; }
};

// A bridge as the cards below it describe it.
struct Bridge {
    std::string address;
    uint16_t control = 0;            // Bridge Control as last written
    std::vector<std::string> nodes;  // base node names of the cards below it

    bool in_reset() const { return control & 0x40; }
};

struct Host {
    uint64_t clock_ns = 0;
    std::vector<Card> cards;

    Card *card(int devnum);
    Card *card_at(const std::string &address);
    std::vector<Bridge> bridges() const;
    bool bus_in_reset(const Card &c) const;  // its bridge holds the secondary bus reset
};

// Parses a host description. Relative fixture paths are taken relative to
// `base_dir`. Returns false with "LINE: message" in `error`.
bool parse_host(const std::string &text, const std::string &base_dir, Host *host, std::string *error);

// Applies one description line to an existing card (used by `npusim set`).
bool apply_card_line(Card *card, const std::string &line, const std::string &base_dir, std::string *error);

// Writes the host in the description format, runtime state included.
std::string format_host(const Host &host);

// The card's faults as `show` lists them: "dma-to-device,busy:npu0ch1", or "none".
std::string card_faults(const Card &card);

Host default_host();

bool parse_duration(const std::string &text, Duration *d);
std::string format_duration(uint64_t ns);

bool valid_pci_address(const std::string &a);

}  // namespace npusim

#endif
