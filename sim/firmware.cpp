// SPDX-License-Identifier: GPL-2.0-or-later
#include "firmware.h"

#include <cinttypes>
#include <cstdio>

#include "events.h"
#include "fwlog.h"
#include "image.h"
#include "npu_card.h"

namespace npusim {

// The stamp is whole seconds padded to five places, then microseconds padded to six:
// now=2500000000 gives "[    2.500000] ". Every line goes to the debug ring; only lines with
// to_flash set are also appended to the flash log and its cursor table.
void Firmware::log(uint64_t now, const std::string &text, bool to_flash) {
    char stamp[40];
    snprintf(stamp, sizeof stamp, "[%5" PRIu64 ".%06" PRIu64 "] ", now / 1000000000, now / 1000 % 1000000);
    std::string line = stamp + text + "\n";
    debug_ring_append(mem + DEBUG_LOG_ADDR, DEBUG_LOG_SIZE, line);
    if (to_flash) flash_log_append(mem + FLASH_LOG_ADDR, mem + FLASH_PTR_ADDR, line);
}

// Any kind other than migration or recovery, including whole, partial or a kind read back from a
// host file, runs for the install time.
const Duration &Firmware::duration_of(const std::string &kind) const {
    if (kind == "migration") return card.faults.migrate;
    if (kind == "recovery") return card.faults.recover;
    return card.faults.install;
}

void Firmware::boot(uint64_t now, bool write_logs) {
    std::string text = "boot: firmware " + card.version + (card.trial_of.empty() ? "" : " (appfw on trial)");
    // With write_logs false the boot is still reported as an event, but nothing is written into
    // card memory.
    if (write_logs) log(now, text, true);
    event("fw " + card.node + (card.trial_of.empty() ? " boot " : " boot-trial ") + card.version);
}

void Firmware::tick(uint64_t now) {
    Job &j = card.job;
    if (j.kind.empty()) return;
    const Duration &d = duration_of(j.kind);
    // A job ends on the first tick at or after start plus its duration; a "never" duration keeps
    // it running until a reset aborts it.
    if (d.never || now < j.start + d.ns) return;
    // Kind and version are copied out because `j` refers to card.job, which is cleared on the next
    // line.
    std::string kind = j.kind, version = j.version;
    j = Job{};
    // Finishing a migration commits the trial: with trial_of cleared, the next reset has nothing
    // to roll back.
    if (kind == "migration") {
        card.migrated = true;
        card.trial_of.clear();
        log(now, "migration: appfw " + version + " migrated", true);
        event("fw " + card.node + " migration-done " + version);
        return;
    }
    // A finished recovery is recorded at once, while a finished whole or partial install only
    // becomes pending and takes effect at the next reset.
    if (kind == "recovery") {
        card.recovery_version = version;
        card.recovery_done = true;
    } else {
        card.pending_kind = kind;
        card.pending_version = version;
    }
    log(now, "install: " + kind + " " + version + " done, active after reset", true);
    event("fw " + card.node + " install-done " + kind + " " + version);
}

void Firmware::start_job(const char *kind, const std::string &version, uint64_t now) {
    // The new job replaces card.job outright; update, migrate and recover answer busy before
    // calling here while a job runs.
    card.job = Job{kind, now, version};
    if (card.job.kind == "migration") {
        log(now, "migration: appfw " + version + " started", true);
        event("fw " + card.node + " migration-start " + version);
    } else {
        log(now, "install: " + card.job.kind + " " + version + " started", true);
        event("fw " + card.node + " install-start " + card.job.kind + " " + version);
    }
}

Firmware::Answer Firmware::update(const uint32_t *w, uint64_t now) {
    // Only the two update opcodes are routed here, so anything other than FW_UPDATE_WHOLE is a
    // partial update.
    const char *kind = w[0] == FW_UPDATE_WHOLE ? "whole" : "partial";
    std::string staged;
    // Busy is tested before the request itself, so any update sent during a job answers busy.
    if (!card.job.kind.empty()) return {kStatusBusy};
    // Word 1 must equal the staging size and the staging area must hold an image that read_image
    // accepts; it yields the staged version.
    if (w[1] != FW_IMAGE_SIZE || !read_image(mem + FW_IMAGE_ADDR, FW_IMAGE_SIZE, &staged)) {
        log(now,
            std::string("install: ") + kind + " refused, " +
                (w[1] != FW_IMAGE_SIZE ? "wrong size" : "no valid image staged"),
            false);
        event("fw " + card.node + " install-refused " + kind);
        return {kStatusRefused};
    }
    start_job(kind, staged, now);
    return {0};
}

Firmware::Answer Firmware::update_progress(const uint32_t *, uint64_t now) {
    if (card.job.kind != "whole" && card.job.kind != "partial") return {0};
    const Duration &d = card.faults.install;
    // Progress is the elapsed share of the install time in percent: started at 1 s with a 4 s
    // install and asked at 3 s gives 50. Because command ticks first, an expired job is already
    // gone and the value stays below 100; with a never or zero duration it stays 0.
    return {1, d.never || !d.ns ? 0 : static_cast<uint32_t>((now - card.job.start) * 100 / d.ns)};
}

Firmware::Answer Firmware::migrate(const uint32_t *, uint64_t now) {
    if (!card.job.kind.empty()) return {kStatusBusy};
    // Only a card running appfw on trial can migrate, and it migrates the version it is running.
    if (card.trial_of.empty()) return {kStatusRefused};
    start_job("migration", card.version, now);
    return {0};
}

Firmware::Answer Firmware::migration_progress(const uint32_t *, uint64_t) {
    // Status 1 while the migration runs, 255 once it has finished since the last reset, else 0.
    return {card.job.kind == "migration" ? 1u : card.migrated ? 255u : 0u};
}

Firmware::Answer Firmware::recover(const uint32_t *, uint64_t now) {
    std::string staged;
    if (!card.job.kind.empty()) return {kStatusBusy};
    // Unlike update, recovery does not check word 1 against the staging size.
    if (!read_image(mem + FW_IMAGE_ADDR, FW_IMAGE_SIZE, &staged)) return {kStatusRefused};
    // Cleared first so the recovery status reads 0 until this new job finishes.
    card.recovery_done = false;
    start_job("recovery", staged, now);
    return {0};
}

Firmware::Answer Firmware::recovery_progress(const uint32_t *, uint64_t) {
    // Once recovery has finished, the status is the FW_RECOVERY_DOWNLOAD opcode value itself;
    // before that it is 0.
    return {card.recovery_done ? static_cast<uint32_t>(FW_RECOVERY_DOWNLOAD) : 0u};
}

void Firmware::command(uint32_t *w, uint64_t now) {
    static const struct {
        uint32_t opcode;
        Answer (Firmware::*handler)(const uint32_t *, uint64_t);
    } commands[] = {
        {FW_UPDATE_WHOLE, &Firmware::update},
        {FW_UPDATE_PARTIAL, &Firmware::update},
        {FW_VERSION, &Firmware::update_progress},
        {FW_UPDATE_SUCCESS_COPY, &Firmware::migrate},
        {FW_UPDATE_STATUS, &Firmware::migration_progress},
        {FW_RECOVERY_DOWNLOAD, &Firmware::recover},
        {FW_RECOVERY_STATUS, &Firmware::recovery_progress},
    };
    // Ticking before dispatch lets a job whose time has passed finish before the handler looks at
    // card state.
    tick(now);
    // An opcode with neither a fault nor a table row answers refused.
    Answer a{kStatusRefused};
    bool refused_by_fault = false;
    // Only mgmt-status faults (fail false) are applied here, and a later matching entry overrides
    // an earlier one; when one matches, the real handler is not run at all.
    for (const auto &f : card.faults.mgmt)
        if (!f.fail && f.opcode == w[0]) {
            a = Answer{f.status};
            refused_by_fault = true;
        }
    if (!refused_by_fault)
        for (const auto &c : commands)
            if (c.opcode == w[0]) a = (this->*c.handler)(w, now);
    // Only words 7 to 9 are rewritten; the rest of the record goes back as the host sent it.
    w[7] = a.status;
    w[8] = a.progress;
    w[9] = 0;
    char text[96];
    snprintf(text, sizeof text, "cmd %u %s: status %u", w[0], opcode_name(w[0]), a.status);
    log(now, text, false);
}

void Firmware::reset(uint64_t now) {
    // A running job is lost on reset; the log and event keep its kind and version.
    if (!card.job.kind.empty()) {
        log(now, "reset: " + card.job.kind + " " + card.job.version + " aborted", true);
        event("fw " + card.node + " job-aborted " + card.job.kind + " " + card.job.version);
        card.job = Job{};
    }
    log(now, "reset", false);
    // A whole install replaces the running version and ends any trial.
    if (card.pending_kind == "whole") {
        card.version = card.pending_version;
        card.trial_of.clear();
    } else if (card.pending_kind == "partial") {
        // A partial install starts a trial, or keeps the one running, so the version to roll back
        // to stays the one from before the first partial install.
        if (card.trial_of.empty()) card.trial_of = card.version;
        card.version = card.pending_version;
    } else if (!card.trial_of.empty()) {
        log(now, "reset: appfw " + card.version + " not migrated, back to " + card.trial_of, true);
        event("fw " + card.node + " rollback " + card.trial_of);
        card.version = card.trial_of;
        card.trial_of.clear();
    }
    // Per-boot state is cleared on every reset, so migration and recovery status read 0 after the
    // reboot.
    card.pending_kind.clear();
    card.pending_version.clear();
    card.migrated = false;
    card.recovery_done = false;
    boot(now);
}

}  // namespace npusim
