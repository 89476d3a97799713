// SPDX-License-Identifier: GPL-2.0-or-later
// Library internals shared between its sources.
#ifndef VELMORA_LIBFW_INTERNAL_H
#define VELMORA_LIBFW_INTERNAL_H

#include "libfw.h"
#include "names.h"

// find_device_list with a filter: only the paths for which keep(path, ctx)
// hold take an entry, so the list's 16 entries go to the paths the caller
// wants, however many others the command prints. An overload, so that its
// messages name find_device_list.
typedef bool (*path_filter)(const char *path, const void *ctx);
int find_device_list(const char *cmd, dev_path_list list, path_filter keep, const void *ctx);

// Whether the three channel nodes of card N exist.
bool npu_device_nodes_present(int devnum);

// ---- Held signals ----------------------------------------------------------------

// Whether signals are held now; a command started meanwhile ignores them.
bool signals_held();
// In a child about to run a command: the held signals are ignored there,
// which, unlike a blocked mask, the shell and sudo pass on.
void ignore_held_signals();

// Holds the signals for as long as it lives.
struct signal_hold {
    signal_hold() { hold_signals(); }
    ~signal_hold() { release_signals(); }
    signal_hold(const signal_hold &) = delete;
    signal_hold &operator=(const signal_hold &) = delete;
};

// ---- Per-card lock and reset journal -------------------------------------------

// Takes the card's lock for the rest of the run: 0, or a negative errno
// after reporting; a second updater on the card meets the lock held.
int lock_device(int devnum);

#define JOURNAL_TEXT_LEN 96

// What finishing an interrupted reset needs: the card's and its bridge's
// full PCI addresses and the Bridge Control value read before the reset.
struct reset_journal {
    char card[16];
    char bridge[16];
    unsigned control;
};

void format_reset_journal(const reset_journal &j, char text[JOURNAL_TEXT_LEN]);
bool parse_reset_journal(const char *text, reset_journal *j);

// Nothing is written or removed in a dry run. Writing gives 0 or a negative
// errno, reported.
int write_reset_journal(int devnum, const char *card, const char *bridge, unsigned control);
void remove_reset_journal(int devnum);
// 1 and the journal of card N, 0 when there is none, a negative errno
// after reporting a journal that cannot be read or trusted.
int read_reset_journal(int devnum, reset_journal *j);

#endif
