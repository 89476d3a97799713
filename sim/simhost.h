// The simulated host's file systems: a tmpfs over /sys with the npu_mgmt
// class and a PCI tree, and a tmpfs over /dev with the card nodes and the
// few real devices a shell needs. The PCI files are plain files, so the bus
// side of the driver is played by watching them: a write to `remove`, to a
// bridge's Bridge Control or to `rescan` takes effect when the supervisor
// drains the inotify queue, which it does before answering any trapped call.
#ifndef NPUSIM_SIMHOST_H
#define NPUSIM_SIMHOST_H

#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "firmware.h"
#include "state.h"

namespace npusim {

enum class NodeKind { base, ch0, ch1, mgmt };

struct NodeRef {
    int devnum = -1;
    NodeKind kind = NodeKind::base;
    std::string name;
    bool live = false;  // false once its card was removed
};

class SimHost {
   public:
    SimHost(State &state, EventSink event, std::function<uint64_t()> now);
    ~SimHost();

    // Runs in the private mount namespace: mounts and fills /sys and /dev.
    bool build(std::string *error);
    int inotify_fd() const { return inotify_; }
    void drain();

    const NodeRef *node(dev_t dev, ino_t ino) const;
    // Nodes that a holder process keeps open for the `busy` fault.
    std::vector<std::string> busy_paths() const;
    bool any_noaccess() const;

   private:
    struct Watch {
        enum Kind { config, remove, rescan } kind;
        std::string address;  // "" for /sys/bus/pci/rescan
    };
    using Config = std::array<uint8_t, 256>;

    std::string pci_dir(const Card &c) const;
    void add_bridge(const std::string &bridge, uint16_t control);
    void add_card(Card &c);
    void remove_card(Card &c);
    void watch(const std::string &path, const Watch &w);
    void on_config(const std::string &address, const std::string &path);
    void on_remove(const std::string &address);
    void on_rescan(const std::string &bridge);
    void reset_below(const std::string &bridge);
    void write_version(const Card &c);

    State &state_;
    EventSink event_;
    std::function<uint64_t()> now_;
    int inotify_ = -1;
    std::map<int, Watch> watches_;
    std::map<std::string, Config> shadow_;
    std::map<std::pair<dev_t, ino_t>, NodeRef> nodes_;
};

}  // namespace npusim

#endif
