// SPDX-License-Identifier: GPL-2.0-or-later
#include "supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <seccomp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "driver.h"
#include "events.h"
#include "firmware.h"
#include "npu_card.h"
#include "uapi/npu_ioctl.h"

#ifndef SECCOMP_USER_NOTIF_FLAG_CONTINUE
#define SECCOMP_USER_NOTIF_FLAG_CONTINUE (1UL << 0)
#endif

namespace npusim {

namespace {

// Nanoseconds on CLOCK_MONOTONIC, whose zero point is arbitrary, so only differences of two
// readings are used; for example 2 s and 5 ns read as 2000000005.
uint64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Reads a NUL-terminated path, a page at a time so that a string ending just
// before an unmapped page is still read.
bool peek_path(pid_t pid, uint64_t addr, std::string *out) {
    // Each read stops at the end of the page that addr falls in: at addr 0x1ff0 the first chunk is
    // 16 bytes, then whole pages. A path with no NUL within about 4096 bytes fails, as does one
    // whose next page cannot be read.
    out->clear();
    char buf[4096];
    while (out->size() < 4096) {
        size_t chunk = 4096 - (addr & 4095);
        if (!peek(pid, addr, buf, chunk)) return false;
        const void *nul = memchr(buf, 0, chunk);
        if (nul) {
            out->append(buf, static_cast<const char *>(nul) - buf);
            return true;
        }
        out->append(buf, chunk);
        addr += chunk;
    }
    return false;
}

// Whether an fd link under /proc names a file under /dev, where the card
// nodes live. Under the model's lock the supervisor stats only those: stat
// of a file under /sys would wait for the /sys server, which waits for the lock.
bool names_dev(int dirfd, const char *link) {
    // The buffer holds only a prefix of the link, which is enough to compare its first five bytes.
    char target[16];
    ssize_t n = readlinkat(dirfd, link, target, sizeof target);
    return n >= 5 && memcmp(target, "/dev/", 5) == 0;
}

// The request numbers are compared with the low 32 bits of the ioctl's second argument.
constexpr uint32_t kReqToDevice = PDMA_TO_DEVICE;
constexpr uint32_t kReqAdmin = NPU_ADMIN_CMD;

}  // namespace

// The host clock is taken at construction, so a real clock continues from where the saved host
// left off.
HostClock::HostClock(Host &host, ClockMode mode)
    : host_(host), mode_(mode), base_ns_(host.clock_ns), mono_start_(monotonic_ns()) {}

// Virtual: whatever on_sleep has advanced host.clock_ns to. Real: the saved start plus the
// monotonic time since construction, so with a base of 10 s and 3 s elapsed it reads 13 s.
uint64_t HostClock::now() const {
    if (mode_ == ClockMode::virtual_clock) return host_.clock_ns;
    return base_ns_ + (monotonic_ns() - mono_start_);
}

// The driver's clock callback captures `clock` by reference, so the clock must outlive the
// Supervisor.
Supervisor::Supervisor(State &state, SimHost &host, HostClock &clock, int proc_fd)
    : state_(state), host_(host), clock_(clock), proc_fd_(proc_fd), driver_(state, [&clock] { return clock.now(); }) {}

// The inode of the process's pid namespace, which holds_open compares against to skip processes
// outside it; if the stat fails pidns_ is left unchanged.
void Supervisor::set_namespace_init(pid_t pid) {
    struct stat st;
    std::string p = std::to_string(pid) + "/ns/pid";
    if (fstatat(proc_fd_, p.c_str(), &st, 0) == 0) pidns_ = st.st_ino;
}

// The clock is settled before the host is formatted and written, and only when the host differs
// from its last saved text.
void persist(State &state, HostClock &clock) {
    if (!state.changed()) return;
    clock.settle();
    std::string err;
    if (!state.save(&err)) fprintf(stderr, "npusim: %s\n", err.c_str());
}

void Supervisor::persist() { npusim::persist(state_, clock_); }

void Supervisor::tick() { state_.tick(clock_.now()); }

// The thread group id from the "Tgid:" line of /proc/<pid>/status; any failure to open, read or
// find it falls back to pid itself.
pid_t Supervisor::tgid_of(pid_t pid) const {
    int fd = openat(proc_fd_, (std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pid;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return pid;
    buf[n] = 0;
    const char *t = strstr(buf, "\nTgid:");
    return t ? static_cast<pid_t>(strtol(t + 6, nullptr, 10)) : pid;
}

bool Supervisor::holds_open(pid_t except_tgid, dev_t dev, ino_t ino) const {
    // fdopendir takes ownership of its descriptor, so a duplicate is used and proc_fd_ stays open.
    // The duplicate shares its offset with proc_fd_, and rewinddir starts the scan again after
    // earlier scans.
    int pfd = dup(proc_fd_);
    DIR *d = pfd >= 0 ? fdopendir(pfd) : nullptr;
    if (!d) return false;
    rewinddir(d);
    bool found = false;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == except_tgid) continue;
        struct stat st;
        std::string ns = std::string(e->d_name) + "/ns/pid";
        // While pidns_ is zero every process is looked at; otherwise only those in the recorded
        // namespace.
        if (pidns_ && (fstatat(proc_fd_, ns.c_str(), &st, 0) < 0 || st.st_ino != pidns_)) continue;
        std::string fddir = std::string(e->d_name) + "/fd";
        int dfd = openat(proc_fd_, fddir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *fds = dfd >= 0 ? fdopendir(dfd) : nullptr;
        if (!fds) continue;
        while (dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.' || !names_dev(dirfd(fds), f->d_name)) continue;
            if (fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
                found = true;
                break;
            }
        }
        closedir(fds);
        if (found) break;
    }
    closedir(d);
    return found;
}

void Supervisor::handle(const seccomp_notif &req, seccomp_notif_resp *resp) {
    // The target is resolved before the lock is taken: path_target may stat any path, including
    // one under /sys, whose server needs that lock. Inside the lock the firmware is ticked up to
    // now before the call is judged, and the host is saved afterwards.
    const int nr = req.data.nr;
    Target t;
    bool examine = true;
    if (nr == SYS_ioctl) t = fd_target(static_cast<pid_t>(req.pid), static_cast<int>(req.data.args[0]));
    else if (nr != SYS_nanosleep && nr != SYS_clock_nanosleep) t = path_target(req, &examine);

    // Calls that are not examined are passed to the kernel unchanged.
    Answer a{0, true};
    {
        auto lock = host_.lock();
        tick();
        if (nr == SYS_ioctl) a = on_ioctl(req, t);
        else if (nr == SYS_nanosleep || nr == SYS_clock_nanosleep) a = on_sleep(req);
        else if (examine) a = on_open(req, t);
        persist();
    }
    // A pass continues the syscall in the kernel. Otherwise the call returns -err, or 0 when err
    // is 0, as after a virtual sleep.
    resp->id = req.id;
    resp->val = 0;
    resp->error = a.pass ? 0 : -a.err;
    resp->flags = a.pass ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
}

// t.open only says the descriptor exists; found, dev and ino are set only for a file under /dev.
Supervisor::Target Supervisor::fd_target(pid_t pid, int fd) const {
    Target t;
    std::string fdpath = std::to_string(pid) + "/fd/" + std::to_string(fd);
    char link[16];
    ssize_t n = readlinkat(proc_fd_, fdpath.c_str(), link, sizeof link);
    t.open = n >= 0;
    struct stat st;
    if (n >= 5 && memcmp(link, "/dev/", 5) == 0 && fstatat(proc_fd_, fdpath.c_str(), &st, 0) == 0) {
        t.found = true;
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    }
    return t;
}

// The file an exclusive open names, resolved as the kernel would (relative
// to the caller's cwd or dirfd). `examine` is false for an open that is not
// exclusive, or whose path cannot be read: the kernel runs those alone.
Supervisor::Target Supervisor::path_target(const seccomp_notif &req, bool *examine) const {
    const pid_t pid = static_cast<pid_t>(req.pid);
    int dirfd = AT_FDCWD;
    uint64_t path_addr, flags;
    Target t;
    *examine = false;
    // For open the arguments are (path, flags); for openat and openat2 they are (dirfd, path,
    // ...). openat2's args[2] points to an open_how struct of args[3] bytes, and only its leading
    // flags field is read.
    if (req.data.nr == SYS_open) {
        path_addr = req.data.args[0];
        flags = req.data.args[1];
    } else {
        dirfd = static_cast<int>(req.data.args[0]);
        path_addr = req.data.args[1];
        flags = req.data.args[2];
        if (req.data.nr == SYS_openat2) {
            open_how how;
            if (req.data.args[3] < sizeof how.flags || !peek(pid, req.data.args[2], &how.flags, sizeof how.flags))
                return t;
            flags = how.flags;
        }
    }
    // Only O_EXCL without O_CREAT is examined: O_RDWR|O_EXCL is, while O_CREAT|O_EXCL, an ordinary
    // exclusive create, is not.
    if ((flags & (O_EXCL | O_CREAT)) != O_EXCL) return t;
    std::string path;
    if (!peek_path(pid, path_addr, &path) || path.empty()) return t;
    *examine = true;

    struct stat st;
    t.path = path;
    if (path[0] == '/') {
        t.open = stat(path.c_str(), &st) == 0;
    } else {
        // A relative path is resolved against the caller's cwd or dirfd through /proc. The joined
        // text in t.path is only used for the event line.
        std::string base = std::to_string(pid) + (dirfd == AT_FDCWD ? "/cwd" : "/fd/" + std::to_string(dirfd));
        int bfd = openat(proc_fd_, base.c_str(), O_PATH | O_CLOEXEC);
        char dir[4096];
        ssize_t n = readlinkat(proc_fd_, base.c_str(), dir, sizeof dir - 1);
        if (n > 0) t.path = std::string(dir, static_cast<size_t>(n)) + "/" + path;
        t.open = bfd >= 0 && fstatat(bfd, path.c_str(), &st, 0) == 0;
        if (bfd >= 0) close(bfd);
    }
    if (t.open) {
        t.found = true;
        t.dev = st.st_dev;
        t.ino = st.st_ino;
    }
    return t;
}

Supervisor::Answer Supervisor::on_ioctl(const seccomp_notif &req, const Target &t) {
    const pid_t pid = static_cast<pid_t>(req.pid);
    const uint32_t request = static_cast<uint32_t>(req.data.args[1]);
    const bool admin = request == kReqAdmin;
    const bool to_device = request == kReqToDevice;
    const NodeRef *node = nullptr;
    std::string name = "other";
    int err = 0;
    // Errors are checked in this order: a closed descriptor gives EBADF, a file that is not a card
    // node ENOTTY, a removed card ENODEV, and the wrong node EINVAL. Admin requests need the mgmt
    // node, to-device DMA needs ch0, and any other request is checked against ch1.
    if (!t.open) {
        name = "badfd";
        err = EBADF;
    } else if (!t.found || !(node = host_.node(t.dev, t.ino))) {
        err = ENOTTY;
    } else {
        name = node->name;
        if (!node->live) err = ENODEV;
        else if (admin ? node->kind != NodeKind::mgmt : node->kind != (to_device ? NodeKind::ch0 : NodeKind::ch1))
            err = EINVAL;
    }
    if (err) {
        state_.event(admin ? admin_event(name, nullptr, err, nullptr) : dma_event(name, to_device, nullptr, err));
        return {err, false};
    }
    return admin ? on_admin(pid, *node, req.data.args[2]) : on_dma(pid, *node, to_device, req.data.args[2]);
}

// The driver's result is the whole answer; the call never reaches the kernel.
Supervisor::Answer Supervisor::on_dma(pid_t pid, const NodeRef &node, bool to_device, uint64_t argp) {
    return {driver_.dma(pid, node.devnum, node.name, to_device, argp), false};
}

Supervisor::Answer Supervisor::on_admin(pid_t pid, const NodeRef &node, uint64_t argp) {
    return {driver_.admin(pid, node.devnum, node.name, argp), false};
}

Supervisor::Answer Supervisor::on_open(const seccomp_notif &req, const Target &t) {
    const NodeRef *node = t.found ? host_.node(t.dev, t.ino) : nullptr;
    // The noaccess fault is checked before the busy one, so a node with both faults gives EACCES.
    // Busy means another thread group in the namespace holds the same inode open.
    if (!node || !node->live) {
        state_.event(open_event(t.path, "pass"));
        return {0, true};
    }
    Card *card = state_.host.card(node->devnum);
    if (card->faults.noaccess_nodes.count(node->name)) {
        state_.event(open_event(t.path, "EACCES"));
        return {EACCES, false};
    }
    if (holds_open(tgid_of(static_cast<pid_t>(req.pid)), t.dev, t.ino)) {
        state_.event(open_event(t.path, "EBUSY"));
        return {EBUSY, false};
    }
    state_.event(open_event(t.path, "ok"));
    return {0, true};
}

Supervisor::Answer Supervisor::on_sleep(const seccomp_notif &req) {
    const pid_t pid = static_cast<pid_t>(req.pid);
    const bool clock_call = req.data.nr == SYS_clock_nanosleep;
    const bool virt = clock_.is_virtual();
    timespec ts;
    // nanosleep takes its request in args[0], and clock_nanosleep (clockid, flags, request,
    // remain) takes it in args[2]. A bad argument is left to the kernel to report on a real clock
    // and answered here on a virtual one.
    if (!peek(pid, req.data.args[clock_call ? 2 : 0], &ts, sizeof ts)) return {EFAULT, !virt};
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L) return {EINVAL, !virt};
    int64_t ns = ts.tv_sec * 1000000000LL + ts.tv_nsec;
    // An absolute deadline becomes a relative wait on the caller's clock: a deadline of 5 s read
    // at 4.75 s gives 250000000 ns, and a deadline already past gives 0.
    if (clock_call && (req.data.args[1] & TIMER_ABSTIME)) {
        timespec cur;
        if (clock_gettime(static_cast<clockid_t>(req.data.args[0]), &cur) < 0) return {EINVAL, !virt};
        ns -= cur.tv_sec * 1000000000LL + cur.tv_nsec;
        if (ns < 0) ns = 0;
    }
    state_.event(sleep_event(static_cast<uint64_t>(ns)));
    // On a real clock the process really sleeps; on a virtual one the host clock jumps ahead and
    // the call returns at once.
    if (!virt) return {0, true};
    state_.host.clock_ns += static_cast<uint64_t>(ns);
    return {0, false};
}

}  // namespace npusim
