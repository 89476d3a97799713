// SPDX-License-Identifier: GPL-2.0-or-later
#include "simhost.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "firmware.h"

namespace npusim {

namespace {

// Devices that the shell commands of the programs need from the real /dev,
// with their numbers for a root that lacks them (a bare chroot).
// clang-format off
const struct {
    const char *name;
    unsigned major, minor;
} kRealDevices[] = {{"null", 1, 3}, {"zero", 1, 5},    {"full", 1, 7},
                    {"random", 1, 8}, {"urandom", 1, 9}, {"tty", 5, 0}};
// clang-format on

const uint16_t kVendor = 0x1f2a;  // our own, not a registered vendor
const uint16_t kSecondaryBusReset = 0x40;

std::string domain_of(const std::string &address) { return address.substr(0, 4); }
std::string root_bus(const std::string &address) { return "devices/pci" + domain_of(address) + ":00"; }

bool put(const std::string &path, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    fchmod(fd, mode);
    return close(fd) == 0;
}

std::array<uint8_t, 256> config_image(bool bridge, uint16_t control) {
    std::array<uint8_t, 256> c{};
    c[0] = kVendor & 0xff;
    c[1] = kVendor >> 8;
    c[2] = bridge ? 0x00 : 0x01;
    c[3] = bridge ? 0x01 : 0x00;
    c[0x0a] = bridge ? 0x04 : 0x00;  // subclass: PCI-to-PCI bridge / accelerator
    c[0x0b] = bridge ? 0x06 : 0x12;  // class: bridge / processing accelerator
    c[0x0e] = bridge ? 1 : 0;        // header type
    if (bridge) {
        c[0x3e] = control & 0xff;
        c[0x3f] = static_cast<uint8_t>(control >> 8);
    }
    return c;
}

// A number written to `remove` or `rescan`, read as the kernel reads it:
// digits (any base prefix) and at most one trailing newline.
bool written_number(std::string_view text, unsigned long *v) {
    std::string s(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char *end;
    errno = 0;
    *v = strtoul(s.c_str(), &end, 0);
    return !errno && !*end;
}

}  // namespace

SimHost::SimHost(State &state, std::function<uint64_t()> now, std::function<void()> changed)
    : state_(state), now_(std::move(now)), changed_(std::move(changed)) {}

std::string SimHost::pci_dir(const Card &c) const {
    return root_bus(c.address) + (c.bridge.empty() ? "" : "/" + c.bridge) + "/" + c.address;
}

// A file that does `act` when a non-zero number is written to it.
SysFs::Attribute SimHost::command(const std::function<void()> &act) {
    SysFs::Attribute a;
    a.write = [this, act](uint64_t, std::string_view data) -> ssize_t {
        unsigned long v;
        if (!written_number(data, &v)) return -EINVAL;
        if (v) {
            act();
            changed_();
        }
        return static_cast<ssize_t>(data.size());
    };
    return a;
}

// A device's PCI directory with its config space, and its link in
// bus/pci/devices; `action` is the device's `remove` or a bridge's `rescan`.
void SimHost::add_device(const std::string &dir, const std::string &address, const Config &config, const char *action,
                         const std::function<void()> &act) {
    config_[address] = config;
    SysFs::Attribute cfg;
    cfg.read = [this, address] { return read_config(address); };
    cfg.write = [this, address](uint64_t off, std::string_view d) { return write_config(address, off, d); };
    cfg.size = 256;
    sys_.file(dir + "/config", 0644, cfg);
    sys_.file(dir + "/" + action, 0200, command(act));
    sys_.link("bus/pci/devices/" + address, "../../../" + dir);
}

void SimHost::add_bridge(const std::string &bridge, uint16_t control) {
    std::string dir = root_bus(bridge) + "/" + bridge;
    if (!sys_.exists(dir))
        add_device(dir, bridge, config_image(true, control), "rescan", [this, bridge] { on_rescan(bridge); });
}

void SimHost::add_card(Card &c) {
    c.present = true;
    const std::string address = c.address;
    const int devnum = c.devnum;
    add_device(pci_dir(c), address, config_image(false, 0), "remove", [this, address] { on_remove(address); });

    std::string cls = "class/npu_mgmt/" + c.mgmt_class_name();
    sys_.dir(cls);
    if (c.has_busname) sys_.file(cls + "/busname", 0444, {[address] { return address + "\n"; }, nullptr});
    if (c.has_fw_version)
        sys_.file(cls + "/fw_version", 0444,
                  {[this, devnum] { return state_.host.card(devnum)->version + "\n"; }, nullptr});

    for (size_t k = 0; k < kNodeKinds; k++) {
        std::string name = c.node_name(k);
        if (c.missing_nodes.count(name)) continue;
        std::string path = "/dev/" + name;
        bool noaccess = c.faults.noaccess_nodes.count(name) > 0;
        put(path, noaccess ? 0 : 0666);
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            nodes_[{st.st_dev, st.st_ino}] = NodeRef{c.devnum, static_cast<NodeKind>(k), name, true};
    }
}

void SimHost::remove_card(Card &c) {
    for (auto &n : nodes_)
        if (n.second.devnum == c.devnum) n.second.live = false;
    for (size_t k = 0; k < kNodeKinds; k++) unlink(("/dev/" + c.node_name(k)).c_str());
    sys_.remove("class/npu_mgmt/" + c.mgmt_class_name());
    sys_.remove(pci_dir(c));
    sys_.remove("bus/pci/devices/" + c.address);
    config_.erase(c.address);
    c.present = false;
}

bool SimHost::build_dev(std::string *error) {
    auto fail = [&](const std::string &what) {
        *error = what + ": " + strerror(errno);
        return false;
    };
    std::map<std::string, int> real;
    for (const auto &d : kRealDevices) {
        int fd = open(("/dev/" + std::string(d.name)).c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) real[d.name] = fd;
    }
    int pts = open("/dev/pts", O_PATH | O_DIRECTORY | O_CLOEXEC);
    fuse_fd_ = open("/dev/fuse", O_RDWR | O_CLOEXEC);

    if (mount("npusim", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") < 0)
        return fail("cannot mount a tmpfs over /dev");
    for (const auto &d : kRealDevices) {
        std::string path = "/dev/" + std::string(d.name);
        auto it = real.find(d.name);
        if (it == real.end()) {
            if (mknod(path.c_str(), S_IFCHR | 0666, makedev(d.major, d.minor)) < 0) return fail("cannot make " + path);
            chmod(path.c_str(), 0666);
            continue;
        }
        put(path, 0666);
        std::string src = "/proc/self/fd/" + std::to_string(it->second);
        if (mount(src.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) < 0) return fail("cannot bind " + path);
        close(it->second);
    }
    if (fuse_fd_ < 0) {
        // A root without /dev/fuse (a bare chroot): a node of our own, gone once open.
        const char *tmp = "/dev/.npusim-fuse";
        if (mknod(tmp, S_IFCHR | 0600, makedev(10, 229)) == 0) {
            fuse_fd_ = open(tmp, O_RDWR | O_CLOEXEC);
            unlink(tmp);
        }
        if (fuse_fd_ < 0)
            return fail("cannot serve /sys: cannot open /dev/fuse (the fuse kernel module is needed: modprobe fuse)");
    }
    mkdir("/dev/pts", 0755);
    if (pts >= 0) {
        std::string src = "/proc/self/fd/" + std::to_string(pts);
        if (mount(src.c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) < 0) return fail("cannot bind /dev/pts");
        close(pts);
    }
    // The terminal multiplexer of the devpts bound beside it, open to every
    // user as on a real host (the devpts's own ptmx may be closed to them).
    if (mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2)) == 0) chmod("/dev/ptmx", 0666);
    else symlink("pts/ptmx", "/dev/ptmx");
    mkdir("/dev/shm", 01777);
    if (mount("npusim", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") < 0)
        return fail("cannot mount /dev/shm");
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");
    return true;
}

// The host's own /var/lib/velmora-fw, the state's lib/, without touching
// the machine's /var/lib, which may not have the directory to bind over: a
// tmpfs over /var/lib holds the machine's entries, each bound back in (a
// link made anew), and the host's directory beside them.
static bool bind_var_lib(const std::string &lib, std::string *error) {
    static const char var_lib[] = "/var/lib";
    static const char own[] = "velmora-fw";
    auto fail = [error](const std::string &what) {
        *error = what + ": " + strerror(errno);
        return false;
    };
    mkdir("/var", 0755);
    mkdir(var_lib, 0755);
    int real = open(var_lib, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (real < 0) return fail("cannot open /var/lib");
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (DIR *d = opendir(var_lib)) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != own) entries.emplace_back(name, e->d_type);
        }
        closedir(d);
    }
    if (mount("npusim", var_lib, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0) {
        close(real);
        return fail("cannot mount a tmpfs on /var/lib");
    }
    std::string from = "/proc/self/fd/" + std::to_string(real) + "/";
    bool ok = true;
    for (const auto &e : entries) {
        std::string to = std::string(var_lib) + "/" + e.first;
        struct stat st;
        if (fstatat(real, e.first.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlinkat(real, e.first.c_str(), target, sizeof target - 1);
            if (n >= 0) {
                target[n] = '\0';
                ok = symlink(target, to.c_str()) == 0;
            }
        } else {
            int made = S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0755) : mknod(to.c_str(), S_IFREG | 0644, 0);
            ok = made == 0 && mount((from + e.first).c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        }
        if (!ok) {
            close(real);
            return fail("cannot bind " + to + " back");
        }
    }
    close(real);
    std::string mine = std::string(var_lib) + "/" + own;
    if (mkdir(mine.c_str(), 0755) < 0 || mount(lib.c_str(), mine.c_str(), nullptr, MS_BIND, nullptr) < 0)
        return fail("cannot bind the host's " + mine);
    return true;
}

bool SimHost::build(std::string *error) {
    if (!build_dev(error)) return false;

    // The host's own /run, kept in the state directory as /run outlives a
    // program on a real host: the programs' locks and journals stay with the
    // host they belong to, and only a reboot of the host clears them.
    std::string run = state_.run_dir();
    if (!state_.make_run(error)) return false;
    if (mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) < 0) {
        *error = std::string("cannot bind the host's /run: ") + strerror(errno);
        return false;
    }
    // Likewise what the updater records of the host's cards.
    if (!state_.make_lib(error) || !bind_var_lib(state_.lib_dir(), error)) return false;

    for (const char *d : {"class/npu_mgmt", "bus/pci/devices"}) sys_.dir(d);
    sys_.file("bus/pci/rescan", 0200, command([this] { on_rescan(""); }));
    for (Card &c : state_.host.cards) {
        sys_.dir(root_bus(c.address));
        if (!c.bridge.empty()) add_bridge(c.bridge, c.bridge_control_now);
    }
    for (Card &c : state_.host.cards)
        if (c.present) add_card(c);
    return sys_.mount("/sys", fuse_fd_, error);
}

const NodeRef *SimHost::node(dev_t dev, ino_t ino) const {
    auto it = nodes_.find({dev, ino});
    return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<std::string> SimHost::busy_paths() const {
    std::vector<std::string> v;
    for (const Card &c : state_.host.cards)
        if (c.present)
            for (const auto &n : c.faults.busy_nodes)
                if (!c.missing_nodes.count(n)) v.push_back("/dev/" + n);
    return v;
}

bool SimHost::any_noaccess() const {
    for (const Card &c : state_.host.cards)
        if (!c.faults.noaccess_nodes.empty()) return true;
    return false;
}

// What is below a bridge holding its bus in reset answers nothing: its
// configuration space reads all ones.
std::string SimHost::read_config(const std::string &address) {
    const Card *c = state_.host.card_at(address);
    if (c && state_.host.bus_in_reset(*c)) return std::string(256, '\xff');
    const Config &cfg = config_.at(address);
    return std::string(cfg.begin(), cfg.end());
}

ssize_t SimHost::write_config(const std::string &address, uint64_t offset, std::string_view data) {
    if (offset >= 256) return 0;
    const size_t len = std::min<size_t>(data.size(), 256 - offset);
    Card *card = state_.host.card_at(address);
    Config &cfg = config_.at(address);
    const Config old = cfg;
    if (!card || !state_.host.bus_in_reset(*card)) memcpy(cfg.data() + offset, data.data(), len);
    bool any = false;
    for (size_t i = offset & ~size_t(1); i < offset + len; i += 2)
        if (cfg[i] != old[i] || cfg[i + 1] != old[i + 1]) {
            char line[96];
            snprintf(line, sizeof line, "pci write %s 0x%02zx=0x%04x", address.c_str(), i, cfg[i] | cfg[i + 1] << 8);
            state_.event(line);
            any = true;
        }
    if (!any) state_.event("pci write " + address + " unchanged");
    if (!card) {  // a bridge
        const uint16_t was = static_cast<uint16_t>(old[0x3e] | old[0x3f] << 8);
        const uint16_t is = static_cast<uint16_t>(cfg[0x3e] | cfg[0x3f] << 8);
        for (Card &c : state_.host.cards)
            if (c.bridge == address) c.bridge_control_now = is;
        if (!(was & kSecondaryBusReset) && (is & kSecondaryBusReset)) state_.event("pci sbr-assert " + address);
        if ((was & kSecondaryBusReset) && !(is & kSecondaryBusReset)) reset_below(address);
    }
    changed_();
    return static_cast<ssize_t>(len);
}

void SimHost::reset_below(const std::string &bridge) {
    std::string names;
    for (const Card &c : state_.host.cards)
        if (c.bridge == bridge) names += (names.empty() ? "" : ",") + c.node;
    state_.event("pci sbr-release " + bridge + " reset=" + (names.empty() ? "none" : names));
    EventSink sink = [this](const std::string &l) { state_.event(l); };
    for (Card &c : state_.host.cards) {
        if (c.bridge != bridge) continue;
        Firmware fw{c, state_.memory(c.devnum), sink};
        fw.tick(now_());  // a job whose time is up was done before the reset
        fw.reset(now_());
    }
}

void SimHost::on_remove(const std::string &address) {
    Card *c = state_.host.card_at(address);
    if (!c || !c->present) return;
    state_.event("pci remove " + address + " " + c->node);
    remove_card(*c);
}

// A rescan finds the removed cards below the bridge (below every bridge for
// /sys/bus/pci/rescan), except those on a bus held in reset.
void SimHost::on_rescan(const std::string &bridge) {
    std::string found;
    for (Card &c : state_.host.cards) {
        if (c.present || c.faults.no_rescan || (!bridge.empty() && c.bridge != bridge) || state_.host.bus_in_reset(c))
            continue;
        add_card(c);
        found += (found.empty() ? "" : ",") + c.node;
    }
    state_.event("pci rescan " + (bridge.empty() ? std::string("all") : bridge) +
                 " found=" + (found.empty() ? "none" : found));
}

}  // namespace npusim
