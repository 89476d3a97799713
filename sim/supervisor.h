// SPDX-License-Identifier: GPL-2.0-or-later
// The supervisor plays the card's kernel driver for the process tree it
// launched: it receives each trapped system call through the seccomp
// listener, answers it from the driver, firmware and clock models, and logs
// it. Everything the filter does not trap runs natively.
#ifndef NPUSIM_SUPERVISOR_H
#define NPUSIM_SUPERVISOR_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "driver.h"
#include "simhost.h"
#include "state.h"

struct seccomp_notif;
struct seccomp_notif_resp;

namespace npusim {

enum class ClockMode { virtual_clock, real_clock };

// The host clock: in virtual mode the sum of the sleeps taken, in real mode
// monotonic time; both continue from the value the state holds.
class HostClock {
   public:
    HostClock(Host &host, ClockMode mode);
    uint64_t now() const;
    bool is_virtual() const { return mode_ == ClockMode::virtual_clock; }
    // Writes the time into the host, so that it is saved with it.
    void settle() { host_.clock_ns = now(); }

   private:
    Host &host_;
    ClockMode mode_;
    uint64_t base_ns_, mono_start_;
};

// Saves what changed in the state since its last save, with the time it
// changed at. Under the lock.
void persist(State &state, HostClock &clock);

class Supervisor {
   public:
    Supervisor(State &state, SimHost &host, HostClock &clock, int proc_fd);

    void set_namespace_init(pid_t pid);
    void handle(const seccomp_notif &req, seccomp_notif_resp *resp);
    // Saves what changed since the last save, with the time it changed at.
    // Under the lock.
    void persist();

   private:
    struct Answer {
        int err = 0;        // errno to fail with
        bool pass = false;  // let the kernel run the call
    };
    // A file as the caller sees it, found before the model is locked: the
    // lookup may pass through /sys, which is served under that lock.
    struct Target {
        bool open = false;   // for an fd: it is open; for a path: it exists
        bool found = false;  // dev and ino tell the file (only looked up where a card node can be)
        dev_t dev = 0;
        ino_t ino = 0;
        std::string path;  // for an open: the path as the event log shows it
    };
    Target fd_target(pid_t pid, int fd) const;
    Target path_target(const seccomp_notif &req, bool *examine) const;

    Answer on_ioctl(const seccomp_notif &req, const Target &t);
    Answer on_dma(pid_t pid, const NodeRef &node, bool to_device, uint64_t argp);
    Answer on_admin(pid_t pid, const NodeRef &node, uint64_t argp);
    Answer on_open(const seccomp_notif &req, const Target &t);
    Answer on_sleep(const seccomp_notif &req);

    bool holds_open(pid_t except_tgid, dev_t dev, ino_t ino) const;
    pid_t tgid_of(pid_t pid) const;
    void tick();

    State &state_;
    SimHost &host_;
    HostClock &clock_;
    int proc_fd_;
    ino_t pidns_ = 0;
    CardDriver driver_;
};

}  // namespace npusim

#endif
