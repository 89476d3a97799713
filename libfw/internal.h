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

// exec_cmd, saying nothing when the command prints nothing unless report
// is set (a look that only matters when it finds something).
int exec_query(const char *cmd, char *out, bool report);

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

// ---- The updater's directory under /run: locks and reset journals ---------------

extern const char run_dir[];

// The run directory, made when missing and `create` is set: a descriptor,
// -errno when it cannot be opened (-ENOENT: there is none), -EPERM when it
// is not root's alone.
int open_run_dir(bool create);
// The same, reporting why it cannot be used (to a user who is not root:
// how to run the program instead).
int open_run_dir_or_refuse();

// Takes the card's lock for the rest of the run: 0, or a negative errno
// after reporting; a second updater on the card meets the lock held.
int lock_device(int devnum);
// Takes the lock of the bridge (a full PCI address) for the rest of the
// run, waiting a bounded time for another run to let it go: 0, or a
// negative errno after reporting.
int lock_bridge(const char *bridge);

#define JOURNAL_TEXT_LEN 160
#define BOOT_ID_LEN 40

// Where an interrupted reset took place: the card's and its bridge's full
// PCI addresses, the Bridge Control value read before the reset, and the
// boot it happened in.
struct reset_journal {
    char card[16];
    char bridge[16];
    unsigned control;
    char boot[BOOT_ID_LEN];
};

void format_reset_journal(const reset_journal &j, char text[JOURNAL_TEXT_LEN]);
bool parse_reset_journal(const char *text, reset_journal *j);
// This boot's id, or "" when it cannot be read.
void current_boot_id(char boot[BOOT_ID_LEN]);

// Nothing is written or removed in a dry run. Checking (a journal of card
// N could be written now) and writing give 0 or a negative errno, reported.
int check_reset_journal(int devnum);
int write_reset_journal(int devnum, const char *card, const char *bridge, unsigned control);
void remove_reset_journal(int devnum);
// 1 and the journal of card N, 0 when there is none, a negative errno
// after reporting a journal that cannot be read or trusted.
int read_reset_journal(int devnum, reset_journal *j);

#endif
