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

#include "simhost.h"
#include "state.h"

struct seccomp_notif;
struct seccomp_notif_resp;

namespace npusim {

enum class ClockMode { virtual_clock, real_clock };

class Supervisor {
   public:
    Supervisor(State &state, SimHost &host, ClockMode mode, int proc_fd);

    // The host clock: in virtual mode the sum of the sleeps taken, in real
    // mode monotonic time; both continue from the value the state holds.
    uint64_t now() const;
    // Writes the clock back into the state at the end of a run.
    void settle();
    void set_namespace_init(pid_t pid);

    void handle(const seccomp_notif &req, seccomp_notif_resp *resp);

   private:
    struct Answer {
        int err = 0;       // errno to fail with
        bool pass = false; // let the kernel run the call
    };
    Answer on_ioctl(const seccomp_notif &req);
    Answer on_dma(pid_t pid, const NodeRef &node, bool to_device, uint64_t argp);
    Answer on_admin(pid_t pid, const NodeRef &node, uint64_t argp);
    Answer on_open(const seccomp_notif &req);
    Answer on_sleep(const seccomp_notif &req);

    bool holds_open(pid_t except_tgid, dev_t dev, ino_t ino) const;
    pid_t tgid_of(pid_t pid) const;
    void tick();

    State &state_;
    SimHost &host_;
    ClockMode mode_;
    int proc_fd_;
    uint64_t base_ns_;
    uint64_t mono_start_;
    ino_t pidns_ = 0;
    std::map<std::pair<int, uint32_t>, uint32_t> admin_calls_;  // (devnum, opcode) -> successful calls this run
};

}  // namespace npusim

#endif
