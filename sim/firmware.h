// SPDX-License-Identifier: GPL-2.0-or-later
// The card's firmware: answers management commands, runs installs and the
// appfw migration against the host clock, reboots on a bus reset, and writes
// what it does into its debug and flash logs in card memory.
#ifndef NPUSIM_FIRMWARE_H
#define NPUSIM_FIRMWARE_H

#include <cstdint>
#include <functional>
#include <string>

#include "host.h"

namespace npusim {

// Status values the firmware answers besides the ones the tools test for.
constexpr uint32_t kStatusRefused = 1;  // bad request, invalid image, nothing to do
constexpr uint32_t kStatusBusy = 2;     // another job is still running

using EventSink = std::function<void(const std::string &)>;

struct Firmware {
    Card &card;
    uint8_t *mem;  // the card's 32 MiB
    const EventSink &event;

    // Finishes the running job once the clock has passed its duration.
    void tick(uint64_t now);
    // Takes an 11-word management record and fills in words 7 to 9.
    void command(uint32_t *words, uint64_t now);
    // A secondary bus reset: the running job is lost and the firmware
    // boots what an install left pending.
    void reset(uint64_t now);
    // Boots as at power-on; `write_logs` false leaves card memory as loaded.
    void boot(uint64_t now, bool write_logs = true);

   private:
    struct Answer {
        uint32_t status = 0;
        uint32_t progress = 0;  // word 8
    };
    Answer update(const uint32_t *w, uint64_t now);
    Answer update_progress(const uint32_t *w, uint64_t now);
    Answer migrate(const uint32_t *w, uint64_t now);
    Answer migration_progress(const uint32_t *w, uint64_t now);
    Answer recover(const uint32_t *w, uint64_t now);
    Answer recovery_progress(const uint32_t *w, uint64_t now);

    void log(uint64_t now, const std::string &text, bool to_flash);
    const Duration &duration_of(const std::string &kind) const;
    void start_job(const char *kind, const std::string &version, uint64_t now);
};

}  // namespace npusim

#endif
