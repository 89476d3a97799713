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

// The signals held while a card changes. SIGTSTP suspends the program
// once the card is back; the others stop it.
static const struct {
    int signo;
    const char *name;
    bool suspends;
} held_signals[] = {
    {SIGINT, "SIGINT", false},   {SIGTERM, "SIGTERM", false}, {SIGHUP, "SIGHUP", false},
    {SIGQUIT, "SIGQUIT", false}, {SIGTSTP, "SIGTSTP", true},
};

static int hold_depth;
static int first_received;
static bool suspend_pending;

// The held signals that the program did not find ignored when it started
// (nohup, a script's background job): those stay ignored, here and in the
// commands it starts. Nothing changes their handling before the first hold.
static sigset_t held_set()
{
    static sigset_t set;
    static bool known;
    if (!known) {
        sigemptyset(&set);
        for (const auto &s : held_signals) {
            struct sigaction sa;
            if (sigaction(s.signo, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
                continue;
            sigaddset(&set, s.signo);
        }
        known = true;
    }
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
    // should the signals be let through again; only the first one of each
    // kind counts.
    while ((signo = sigtimedwait(&set, nullptr, &now)) > 0) {
        for (const auto &s : held_signals) {
            if (s.signo != signo || (s.suspends ? suspend_pending : first_received != 0))
                continue;
            if (s.suspends)
                suspend_pending = true;
            else
                first_received = signo;
            if (mid_line)
                printf("\n");
            mid_line = false;
            fw_info("%s received: %s once the card is back\n", s.name,
                    s.suspends ? "suspending" : "stopping");
        }
    }
}

void release_signals()
{
    if (dry_run)
        return;
    note_held_signals(false);
    if (--hold_depth > 0)
        return;
    // Once a stop has arrived the program is stopping: the rest stay held.
    if (first_received != 0)
        return;
    sigset_t set = held_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    if (suspend_pending) {
        suspend_pending = false;
        (void)raise(SIGTSTP);  // the default action: nothing to check
    }
}

int stop_signal()
{
    note_held_signals(false);
    return first_received;
}

void ignore_held_signals()
{
    sigset_t set = held_set();
    for (const auto &s : held_signals)
        if (sigismember(&set, s.signo))
            signal(s.signo, SIG_IGN);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
