// The simulated host: its cards, their bridges, firmware state and faults.
// One text format serves both as the host description a test writes and as
// the state npusim keeps between runs, so a test can read or edit either.
#ifndef NPUSIM_HOST_H
#define NPUSIM_HOST_H

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace npusim {

constexpr int kMaxCards = 16;
constexpr uint64_t kCardMemorySize = 0x2000000;  // 32 MiB of device addresses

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

// File contents loaded into card memory at a device address.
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

struct Card {
    int devnum = 0;
    std::string node;     // base node name: npu7, or npu07
    std::string address;  // full PCI address with domain
    std::string bridge;   // upstream bridge address, "" when on the root bus
    uint16_t bridge_control = 0x0010;

    bool has_busname = true;
    bool has_fw_version = true;
    std::set<std::string> missing_nodes;
    std::vector<Fixture> fixtures;  // consumed at init, not kept in state

    Duration install{false, 3000000000ULL};
    Duration migrate{false, 2000000000ULL};
    Duration recover{false, 3000000000ULL};

    DmaFault dma_to_fail;
    DmaFault dma_from_fail;
    bool corrupt_readback = false;
    bool no_rescan = false;
    std::vector<MgmtFault> mgmt_faults;
    std::set<std::string> busy_nodes;
    std::set<std::string> noaccess_nodes;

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

    std::string node_name(const char *suffix) const { return node + suffix; }
    std::string mgmt_class_name() const { return "npu" + std::to_string(devnum) + "_mgmt"; }
};

struct Host {
    uint64_t clock_ns = 0;
    std::vector<Card> cards;

    Card *card(int devnum);
    Card *card_at(const std::string &address);
};

// Parses a host description. Relative fixture paths are taken relative to
// `base_dir`. Returns false with "LINE: message" in `error`.
bool parse_host(const std::string &text, const std::string &base_dir, Host *host, std::string *error);

// Applies one description line to an existing card (used by `npusim set`).
bool apply_card_line(Card *card, const std::string &line, const std::string &base_dir, std::string *error);

// " 0xADDR" for a DMA fault limited to one area, "" for one on every request.
std::string dma_fault_area(const DmaFault &d);

// Writes the host in the description format, runtime state included.
std::string format_host(const Host &host);

Host default_host();

bool parse_duration(const std::string &text, Duration *d);
std::string format_duration(uint64_t ns);

bool valid_pci_address(const std::string &a);

}  // namespace npusim

#endif
