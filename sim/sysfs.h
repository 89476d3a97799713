// SPDX-License-Identifier: GPL-2.0-or-later
// The simulated host's /sys: a tree of directories, attribute files and
// links kept in memory and served over FUSE. Reading an attribute asks its
// owner for the contents at that moment, and writing one runs its owner's
// handler before the write returns, as sysfs does: `echo 1 > .../remove` has
// removed the device when `echo` goes on.
//
// The requests are served on a thread of their own, each under the model's
// mutex, so whoever holds that mutex must not wait on /sys.
#ifndef NPUSIM_SYSFS_H
#define NPUSIM_SYSFS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct fuse_session;

namespace npusim {

class SysFs {
   public:
    using Ino = uint64_t;
    static constexpr Ino kRoot = 1;

    // What an attribute file does. `read` gives its whole contents; `write`
    // takes bytes at an offset and answers how many it took, or -errno.
    struct Attribute {
        std::function<std::string()> read;
        std::function<ssize_t(uint64_t offset, std::string_view data)> write;
        uint64_t size = 4096;  // what stat reports, as sysfs does for text attributes
    };

    explicit SysFs(std::mutex &model) : model_(model) {}
    ~SysFs();
    SysFs(const SysFs &) = delete;
    SysFs &operator=(const SysFs &) = delete;

    // Building the tree. Paths are relative to /sys ("bus/pci/devices");
    // `dir` makes the missing directories of a path and answers the last.
    Ino dir(const std::string &path);
    Ino file(const std::string &path, mode_t mode, Attribute attribute);
    Ino link(const std::string &path, const std::string &target);
    // Takes a file, link or directory (with all below it) out of the tree.
    // Files still open read and write as ENODEV, as sysfs answers for a
    // device that went away.
    void remove(const std::string &path);
    bool exists(const std::string &path) const;

    // Mounts the tree at `where` (a FUSE file system served from `fuse_fd`,
    // an open /dev/fuse) and starts serving it.
    bool mount(const std::string &where, int fuse_fd, std::string *error);
    void start();
    void stop();

   private:
    struct Node {
        Ino parent = 0;  // 0 once taken out of the tree
        mode_t mode = 0;
        std::map<std::string, Ino> children;
        std::string target;
        Attribute attribute;
    };
    struct Ops;

    Ino add(const std::string &path, mode_t mode);
    Ino find(const std::string &path) const;
    Node *node(Ino ino);
    void stat_of(Ino ino, const Node &n, struct stat *st) const;
    void serve();

    std::mutex &model_;
    std::map<Ino, Node> nodes_{{kRoot, Node{kRoot, 040755, {}, {}, {}}}};
    Ino next_ = kRoot + 1;
    fuse_session *session_ = nullptr;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace npusim

#endif
