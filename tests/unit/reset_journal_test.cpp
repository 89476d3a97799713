// SPDX-License-Identifier: GPL-2.0-or-later
// The reset journal's text: a later run acts on exactly what a run wrote.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "internal.h"

namespace {

TEST(ResetJournal, ReadsBackWhatWasWritten)
{
    reset_journal j = {"0000:01:00.0", "0000:00:01.0", 0x50,
                       "0b5a4c2e-6f1d-4e2a-9c3b-7d8e9f0a1b2c"};
    char text[JOURNAL_TEXT_LEN];
    format_reset_journal(j, text);
    EXPECT_STREQ(text, "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0050\n"
                       "boot 0b5a4c2e-6f1d-4e2a-9c3b-7d8e9f0a1b2c\n");
    reset_journal back = {};
    ASSERT_TRUE(parse_reset_journal(text, &back));
    EXPECT_STREQ(back.card, j.card);
    EXPECT_STREQ(back.bridge, j.bridge);
    EXPECT_EQ(back.control, 0x50u);
    EXPECT_STREQ(back.boot, j.boot);
}

TEST(ResetJournal, RefusesAnythingElse)
{
    const char *boot = "boot 0b5a4c2e-6f1d-4e2a-9c3b-7d8e9f0a1b2c\n";
    // One case a line, each with what is wrong with it.
    // clang-format off
    const std::string texts[] = {
        "",
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\n",            // no boot
        std::string("card 0000:01:00.0\nbridge 0000:00:01.0\n") + boot,      // no control
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\nboot 0b5a4c2e-6f1d-4e2a-9c3b-7d8e9f0a1b2c",  // no line end
        std::string("card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\n") + boot + "more\n",
        std::string("card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x10\n") + boot,    // not four digits
        std::string("card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x00A0\n") + boot,  // not as written
        std::string("card 0000:01:00.0\nbridge pci0000:00\ncontrol 0x0010\n") + boot,    // no bridge address
        std::string("card 01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\n") + boot,       // no domain
        std::string("card  0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\n") + boot, // spacing
        std::string("bridge 0000:00:01.0\ncard 0000:01:00.0\ncontrol 0x0010\n") + boot,  // order
        std::string("card 0000:01:00.0;x\nbridge 0000:00:01.0\ncontrol 0x0010\n") + boot,
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\nboot 0B5A4C2E-6F1D-4E2A-9C3B-7D8E9F0A1B2C\n",
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\nboot 0b5a4c2e6f1d4e2a9c3b7d8e9f0a1b2c\n",
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\nboot ;reboot\n",
    };
    // clang-format on
    for (const std::string &text : texts) {
        reset_journal j = {"untouched", "untouched", 7, "untouched"};
        EXPECT_FALSE(parse_reset_journal(text.c_str(), &j)) << text;
        EXPECT_STREQ(j.card, "untouched") << text;
    }
}

}  // namespace
