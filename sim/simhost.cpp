#include "simhost.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace npusim {

namespace {

// Devices that the shell commands of the programs need from the real /dev.
const char *const kRealDevices[] = {"null", "zero", "full", "urandom", "random", "tty"};

const uint16_t kVendor = 0x1f2a;  // our own, not a registered vendor

std::string domain_of(const std::string &address) { return address.substr(0, 4); }

bool put(const std::string &path, const std::string &data, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    fchmod(fd, mode);
    return close(fd) == 0 && ok;
}

void remove_tree(const std::string &path) {
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string p = path + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) remove_tree(p);
            else unlink(p.c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

std::string config_image(bool bridge, uint16_t control) {
    std::string c(256, '\0');
    c[0] = static_cast<char>(kVendor & 0xff);
    c[1] = static_cast<char>(kVendor >> 8);
    c[2] = bridge ? 0x00 : 0x01;
    c[3] = bridge ? 0x01 : 0x00;
    c[0x0a] = bridge ? 0x04 : 0x00;  // subclass: PCI-to-PCI bridge / accelerator
    c[0x0b] = bridge ? 0x06 : 0x12;  // class: bridge / processing accelerator
    c[0x0e] = bridge ? 1 : 0;        // header type
    if (bridge) {
        c[0x3e] = static_cast<char>(control & 0xff);
        c[0x3f] = static_cast<char>(control >> 8);
    }
    return c;
}

const char *const kNodeSuffix[] = {"", "ch0", "ch1", "_mgmt"};

}  // namespace

SimHost::SimHost(State &state, EventSink event, std::function<uint64_t()> now)
    : state_(state), event_(std::move(event)), now_(std::move(now)) {}

SimHost::~SimHost() {
    if (inotify_ >= 0) close(inotify_);
}

std::string SimHost::pci_dir(const Card &c) const {
    std::string d = "/sys/devices/pci" + domain_of(c.address) + ":00";
    if (!c.bridge.empty()) d += "/" + c.bridge;
    return d + "/" + c.address;
}

void SimHost::watch(const std::string &path, const Watch &w) {
    int wd = inotify_add_watch(inotify_, path.c_str(), w.kind == Watch::config ? IN_MODIFY : IN_CLOSE_WRITE);
    if (wd >= 0) watches_[wd] = w;
}

void SimHost::add_bridge(const std::string &bridge, uint16_t control) {
    std::string dir = "/sys/devices/pci" + domain_of(bridge) + ":00/" + bridge;
    if (access(dir.c_str(), F_OK) == 0) return;
    mkdir(dir.c_str(), 0755);
    std::string cfg = config_image(true, control);
    put(dir + "/config", cfg, 0644);
    put(dir + "/rescan", "", 0200);
    symlink(("../../../devices/pci" + domain_of(bridge) + ":00/" + bridge).c_str(),
            ("/sys/bus/pci/devices/" + bridge).c_str());
    Config shadow;
    memcpy(shadow.data(), cfg.data(), shadow.size());
    shadow_[bridge] = shadow;
    watch(dir + "/config", {Watch::config, bridge});
    watch(dir + "/rescan", {Watch::rescan, bridge});
}

void SimHost::write_version(const Card &c) {
    std::string dir = "/sys/class/npu_mgmt/" + c.mgmt_class_name();
    if (c.present && c.has_fw_version && access(dir.c_str(), F_OK) == 0)
        put(dir + "/fw_version", c.version + "\n", 0444);
}

void SimHost::add_card(Card &c) {
    c.present = true;
    std::string dir = pci_dir(c);
    mkdir(dir.c_str(), 0755);
    std::string cfg = config_image(false, 0);
    put(dir + "/config", cfg, 0644);
    put(dir + "/remove", "", 0200);
    std::string rel = dir.substr(strlen("/sys/"));
    symlink(("../../../" + rel).c_str(), ("/sys/bus/pci/devices/" + c.address).c_str());
    Config shadow;
    memcpy(shadow.data(), cfg.data(), shadow.size());
    shadow_[c.address] = shadow;
    watch(dir + "/config", {Watch::config, c.address});
    watch(dir + "/remove", {Watch::remove, c.address});

    std::string cls = "/sys/class/npu_mgmt/" + c.mgmt_class_name();
    mkdir(cls.c_str(), 0755);
    if (c.has_busname) put(cls + "/busname", c.address + "\n", 0444);
    write_version(c);

    for (int k = 0; k < 4; k++) {
        std::string name = c.node + kNodeSuffix[k];
        if (c.missing_nodes.count(name)) continue;
        std::string path = "/dev/" + name;
        bool noaccess = c.noaccess_nodes.count(name) > 0;
        put(path, "", noaccess ? 0 : 0666);
        struct stat st;
        if (stat(path.c_str(), &st) == 0)
            nodes_[{st.st_dev, st.st_ino}] = NodeRef{c.devnum, static_cast<NodeKind>(k), name, true};
    }
}

void SimHost::remove_card(Card &c) {
    for (auto &n : nodes_)
        if (n.second.devnum == c.devnum) n.second.live = false;
    for (const char *s : kNodeSuffix) unlink(("/dev/" + c.node + s).c_str());
    remove_tree("/sys/class/npu_mgmt/" + c.mgmt_class_name());
    remove_tree(pci_dir(c));
    unlink(("/sys/bus/pci/devices/" + c.address).c_str());
    shadow_.erase(c.address);
    c.present = false;
}

bool SimHost::build(std::string *error) {
    auto fail = [&](const std::string &what) {
        *error = what + ": " + strerror(errno);
        return false;
    };
    std::map<std::string, int> real;
    for (const char *d : kRealDevices) {
        int fd = open(("/dev/" + std::string(d)).c_str(), O_PATH | O_CLOEXEC);
        if (fd >= 0) real[d] = fd;
    }
    int pts = open("/dev/pts", O_PATH | O_DIRECTORY | O_CLOEXEC);

    if (mount("npusim", "/sys", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") < 0)
        return fail("cannot mount a tmpfs over /sys");
    if (mount("npusim", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") < 0)
        return fail("cannot mount a tmpfs over /dev");
    for (const auto &r : real) {
        std::string path = "/dev/" + r.first;
        put(path, "", 0666);
        std::string src = "/proc/self/fd/" + std::to_string(r.second);
        if (mount(src.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) < 0) return fail("cannot bind " + path);
        close(r.second);
    }
    if (pts >= 0) {
        mkdir("/dev/pts", 0755);
        std::string src = "/proc/self/fd/" + std::to_string(pts);
        if (mount(src.c_str(), "/dev/pts", nullptr, MS_BIND, nullptr) < 0) return fail("cannot bind /dev/pts");
        close(pts);
    }
    mkdir("/dev/shm", 01777);
    if (mount("npusim", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") < 0)
        return fail("cannot mount /dev/shm");
    // A bound /dev/ptmx would find the devpts beside the real one, not ours.
    symlink("pts/ptmx", "/dev/ptmx");
    symlink("/proc/self/fd", "/dev/fd");
    symlink("/proc/self/fd/0", "/dev/stdin");
    symlink("/proc/self/fd/1", "/dev/stdout");
    symlink("/proc/self/fd/2", "/dev/stderr");

    // The host's own /run, kept in the state directory as /run outlives a
    // program on a real host: the programs' locks and journals stay with the
    // host they belong to, and only a reboot of the host clears them.
    std::string run = state_.dir() + "/run";
    mkdir(run.c_str(), 0755);
    mkdir((run + "/lock").c_str(), 01777);
    if (mount(run.c_str(), "/run", nullptr, MS_BIND, nullptr) < 0) return fail("cannot bind the host's /run");

    for (const char *d : {"/sys/class", "/sys/class/npu_mgmt", "/sys/devices", "/sys/bus", "/sys/bus/pci",
                          "/sys/bus/pci/devices"})
        mkdir(d, 0755);
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return fail("inotify");
    put("/sys/bus/pci/rescan", "", 0200);
    watch("/sys/bus/pci/rescan", {Watch::rescan, ""});

    for (Card &c : state_.host.cards) {
        mkdir(("/sys/devices/pci" + domain_of(c.address) + ":00").c_str(), 0755);
        if (!c.bridge.empty()) add_bridge(c.bridge, c.bridge_control);
    }
    for (Card &c : state_.host.cards)
        if (c.present) add_card(c);
    return true;
}

const NodeRef *SimHost::node(dev_t dev, ino_t ino) const {
    auto it = nodes_.find({dev, ino});
    return it == nodes_.end() ? nullptr : &it->second;
}

std::vector<std::string> SimHost::busy_paths() const {
    std::vector<std::string> v;
    for (const Card &c : state_.host.cards)
        if (c.present)
            for (const auto &n : c.busy_nodes)
                if (!c.missing_nodes.count(n)) v.push_back("/dev/" + n);
    return v;
}

bool SimHost::any_noaccess() const {
    for (const Card &c : state_.host.cards)
        if (!c.noaccess_nodes.empty()) return true;
    return false;
}

void SimHost::drain() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = read(inotify_, buf, sizeof buf);
        if (n <= 0) return;
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            p += sizeof(inotify_event) + e->len;
            auto it = watches_.find(e->wd);
            if (it == watches_.end()) continue;
            Watch w = it->second;
            if (e->mask & IN_IGNORED) {
                watches_.erase(it);
                continue;
            }
            if (w.kind == Watch::config) {
                Card *c = state_.host.card_at(w.address);
                std::string dir = c ? pci_dir(*c) : "/sys/bus/pci/devices/" + w.address;
                on_config(w.address, dir + "/config");
                continue;
            }
            std::string path = w.kind == Watch::remove ? "/sys/bus/pci/devices/" + w.address + "/remove"
                               : w.address.empty()     ? "/sys/bus/pci/rescan"
                                                       : "/sys/bus/pci/devices/" + w.address + "/rescan";
            std::string text;
            if (!read_file(path, &text) || text.empty() || text[0] != '1') continue;
            if (w.kind == Watch::remove) on_remove(w.address);
            else on_rescan(w.address);
        }
    }
}

void SimHost::on_config(const std::string &address, const std::string &path) {
    auto sh = shadow_.find(address);
    std::string text;
    if (sh == shadow_.end() || !read_file(path, &text) || text.size() < 256) return;
    Config now;
    memcpy(now.data(), text.data(), now.size());
    Config &old = sh->second;
    bool changed = false;
    for (size_t i = 0; i < now.size(); i += 2)
        if (now[i] != old[i] || now[i + 1] != old[i + 1]) {
            char line[96];
            snprintf(line, sizeof line, "pci write %s 0x%02zx=0x%04x", address.c_str(), i, now[i] | now[i + 1] << 8);
            event_(line);
            changed = true;
        }
    if (!changed) event_("pci write " + address + " unchanged");
    const bool bridge = now[0x0e] & 0x7f;
    const bool was = old[0x3e] & 0x40, is = now[0x3e] & 0x40;
    old = now;
    if (!bridge) return;
    for (Card &c : state_.host.cards)
        if (c.bridge == address) c.bridge_control = static_cast<uint16_t>(now[0x3e] | now[0x3f] << 8);
    if (!was && is) event_("pci sbr-assert " + address);
    if (was && !is) reset_below(address);
}

void SimHost::reset_below(const std::string &bridge) {
    std::string names;
    for (const Card &c : state_.host.cards)
        if (c.bridge == bridge) names += (names.empty() ? "" : ",") + c.node;
    event_("pci sbr-release " + bridge + " reset=" + (names.empty() ? "none" : names));
    for (Card &c : state_.host.cards) {
        if (c.bridge != bridge) continue;
        Firmware fw{c, state_.memory(c.devnum), event_};
        fw.reset(now_());
        write_version(c);
    }
}

void SimHost::on_remove(const std::string &address) {
    Card *c = state_.host.card_at(address);
    if (!c || !c->present) return;
    event_("pci remove " + address + " " + c->node);
    remove_card(*c);
}

void SimHost::on_rescan(const std::string &bridge) {
    std::string found;
    for (Card &c : state_.host.cards) {
        if (c.present || c.no_rescan || (!bridge.empty() && c.bridge != bridge)) continue;
        add_card(c);
        found += (found.empty() ? "" : ",") + c.node;
    }
    event_("pci rescan " + (bridge.empty() ? std::string("all") : bridge) + " found=" + (found.empty() ? "none" : found));
}

}  // namespace npusim
