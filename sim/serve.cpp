// SPDX-License-Identifier: GPL-2.0-or-later
#include "serve.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver.h"
#include "firmware.h"
#include "npu_edu/npu_link.h"
#include "supervisor.h"
#include "uapi/npu_ioctl.h"

namespace npusim {

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

}  // namespace

int serve_kernel(State &st, const std::string &link_path) {
    int fd = open(link_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "npusim: cannot open %s: %s\n", link_path.c_str(), strerror(errno));
        return 1;
    }
    // No SA_RESTART: a stop request ends the read that waits for the driver.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // The guest's programs sleep for real, so the card's jobs run on real time.
    HostClock clock(st.host, ClockMode::real_clock);
    CardDriver driver(st, [&clock] { return clock.now(); });
    EventSink sink = [&st](const std::string &l) { st.event(l); };
    std::string err;

    while (!stop_requested) {
        npu_link_msg m;
        ssize_t n = read(fd, &m, sizeof m);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof m)) {
            fprintf(stderr, "npusim: reading %s: %s\n", link_path.c_str(), n < 0 ? strerror(errno) : "short read");
            close(fd);
            return 1;
        }
        st.tick(clock.now());
        Card *card = st.host.card(static_cast<int>(m.devnum));
        npu_link_reply r{};
        r.id = m.id;
        m.busname[sizeof m.busname - 1] = 0;
        if (!card) {
            r.error = ENODEV;
        } else if (m.kind == NPU_LINK_PROBE) {
            // The kernel is the truth about where the card sits.
            card->address = m.busname;
            st.event("pci probe " + card->address + " " + card->node);
            // Bound again after a removal, and the device was reset
            // meanwhile (the driver tells): the firmware boots what an
            // install left. A removal and rescan alone reset nothing.
            if (!card->present && (m.flags & NPU_LINK_WAS_RESET))
                Firmware{*card, st.memory(card->devnum), sink}.reset(clock.now());
            card->present = true;
        } else if (m.kind == NPU_LINK_REMOVE) {
            card->present = false;
            st.event("pci remove " + card->address + " " + card->node);
        } else if (m.kind == NPU_LINK_FW_VERSION) {
            snprintf(r.text, sizeof r.text, "%s", card->version.c_str());
        } else if (m.kind == NPU_LINK_IOCTL && m.node < kNodeKinds) {
            std::string node = card->node_name(m.node);
            if (m.request == NPU_ADMIN_CMD) r.error = driver.admin(m.pid, card->devnum, node, m.arg);
            else r.error = driver.dma(m.pid, card->devnum, node, m.request == PDMA_TO_DEVICE, m.arg);
        } else {
            r.error = EINVAL;
        }
        persist(st, clock);
        if (m.id && write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
            fprintf(stderr, "npusim: answering on %s: %s\n", link_path.c_str(), strerror(errno));
    }
    close(fd);
    clock.settle();
    return st.save(&err) ? 0 : (fprintf(stderr, "npusim: %s\n", err.c_str()), 1);
}

}  // namespace npusim
