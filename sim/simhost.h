// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated host's file systems and its PCI bus: a tmpfs over /dev with
// the card nodes and the few real devices a shell needs, the host's own
// /run, and /sys served from memory (sysfs.h) with the npu_mgmt class and a
// PCI tree whose `remove`, `rescan` and `config` files act on the model
// before the writing call returns.
//
// The model (the state's host and card memory) is shared by the supervisor
// and the thread that serves /sys; whoever works on it holds lock().
#ifndef NPUSIM_SIMHOST_H
#define NPUSIM_SIMHOST_H

#include <sys/types.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "sysfs.h"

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
    // `now` reads the host clock; `changed` is called, under the lock, after
    // the PCI model changed the state.
    SimHost(State &state, std::function<uint64_t()> now, std::function<void()> changed);

    // Runs in the private mount namespace: mounts and fills /dev, /run and /sys.
    bool build(std::string *error);
    // Serving /sys: from start() until stop(); /sys cannot be used before or after.
    void start() { sys_.start(); }
    void stop() { sys_.stop(); }

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(model_); }

    // Under the lock:
    const NodeRef *node(dev_t dev, ino_t ino) const;
    // Nodes that a holder process keeps open for the `busy` fault.
    std::vector<std::string> busy_paths() const;
    bool any_noaccess() const;

   private:
    using Config = std::array<uint8_t, 256>;

    bool build_dev(std::string *error);
    std::string pci_dir(const Card &c) const;
    void add_device(const std::string &dir, const std::string &address, const Config &config, const char *action,
                    const std::function<void()> &act);
    void add_bridge(const std::string &bridge, uint16_t control);
    void add_card(Card &c);
    void remove_card(Card &c);
    ssize_t write_config(const std::string &address, uint64_t offset, std::string_view data);
    std::string read_config(const std::string &address);
    void on_remove(const std::string &address);
    void on_rescan(const std::string &bridge);
    void reset_below(const std::string &bridge);
    SysFs::Attribute command(const std::function<void()> &act);

    State &state_;
    std::function<uint64_t()> now_;
    std::function<void()> changed_;
    std::mutex model_;
    SysFs sys_{model_};
    int fuse_fd_ = -1;
    std::map<std::string, Config> config_;
    std::map<std::pair<dev_t, ino_t>, NodeRef> nodes_;
};

}  // namespace npusim

#endif
