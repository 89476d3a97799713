// SPDX-License-Identifier: GPL-2.0-or-later
// Holding the signals that ask a program to stop, while a card changes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "internal.h"

namespace {

// SIGHUP, SIGINT, SIGQUIT and SIGTERM in the mask /proc shows.
const unsigned long long held_mask = 1ull << (SIGHUP - 1) | 1ull << (SIGINT - 1) |
                                     1ull << (SIGQUIT - 1) | 1ull << (SIGTERM - 1);

unsigned long long ignored_by_command()
{
    char out[CMD_LINE_LEN] = {};
    exec_cmd("grep SigIgn /proc/self/status | cut -f2", out);
    return strtoull(out, nullptr, 16);
}

// One test: what a hold leaves behind is for the whole process.
TEST(HeldSignals, NotedNotObeyedAndIgnoredByCommands)
{
    EXPECT_EQ(ignored_by_command() & held_mask, 0u);
    EXPECT_FALSE(signals_held());

    hold_signals();
    hold_signals();  // holds nest
    EXPECT_EQ(ignored_by_command() & held_mask, held_mask);
    testing::internal::CaptureStdout();
    raise(SIGTERM);
    note_held_signals(true);
    raise(SIGINT);  // a later one changes nothing
    note_held_signals(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nunit_tests: (I) SIGTERM received: stopping once the card is back\n");
    EXPECT_EQ(stop_signal(), SIGTERM);
    release_signals();
    EXPECT_TRUE(signals_held());

    testing::internal::CaptureStdout();
    raise(SIGHUP);
    release_signals();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(signals_held());
    EXPECT_EQ(stop_signal(), SIGTERM);
    EXPECT_EQ(ignored_by_command() & held_mask, 0u);
}

}  // namespace
