// SPDX-License-Identifier: GPL-2.0-or-later
// Signals during a sequence that changes a card. Ended halfway, an install
// leaves the flash half-written and a reset leaves the card removed or its
// bus held in reset; so from the sequence's first change until the card is
// back, the signals that ask a program to stop are held and only noted, and
// the program stops once the sequence is over.
#include <csignal>
#include <cstdio>
#include <ctime>

#include "internal.h"

static const struct {
    int signo;
    const char *name;
} held_signals[] = {
    {SIGINT, "SIGINT"},
    {SIGTERM, "SIGTERM"},
    {SIGHUP, "SIGHUP"},
    {SIGQUIT, "SIGQUIT"},
};

static int hold_depth;
static int first_received;

static sigset_t held_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto &s : held_signals)
        sigaddset(&set, s.signo);
    return set;
}

static void on_sigpipe(int) {}

void ignore_sigpipe()
{
    // Caught rather than ignored: a write to a closed output then fails
    // with EPIPE instead of ending the program, while the commands we start
    // get the default action back at exec (an ignored SIGPIPE would be
    // inherited, and a query whose output we stop reading would complain
    // about a broken pipe instead of ending quietly).
    struct sigaction sa = {};
    sa.sa_handler = on_sigpipe;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

void hold_signals()
{
    if (dry_run)
        return;
    if (hold_depth++ == 0) {
        sigset_t set = held_set();
        sigprocmask(SIG_BLOCK, &set, nullptr);
    }
}

bool signals_held()
{
    return hold_depth > 0;
}

void note_held_signals(bool mid_line)
{
    if (hold_depth == 0)
        return;
    sigset_t set = held_set();
    const timespec now = {0, 0};
    int signo;
    // Every pending one is taken, so that none is left to end the program
    // should the signals be let through again; only the first one counts.
    while ((signo = sigtimedwait(&set, nullptr, &now)) > 0) {
        if (first_received != 0)
            continue;
        first_received = signo;
        if (mid_line)
            printf("\n");
        for (const auto &s : held_signals)
            if (s.signo == signo)
                fw_info("%s received: stopping once the card is back\n", s.name);
    }
}

void release_signals()
{
    if (dry_run)
        return;
    note_held_signals(false);
    // Once one has arrived the program is stopping: the rest stay held.
    if (--hold_depth == 0 && first_received == 0) {
        sigset_t set = held_set();
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
}

int stop_signal()
{
    note_held_signals(false);
    return first_received;
}

void ignore_held_signals()
{
    for (const auto &s : held_signals)
        signal(s.signo, SIG_IGN);
    sigset_t set = held_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
