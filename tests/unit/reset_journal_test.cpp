// SPDX-License-Identifier: GPL-2.0-or-later
// The reset journal's text: a later run acts on exactly what a run wrote.
#include <gtest/gtest.h>

#include <cstring>

#include "internal.h"

namespace {

TEST(ResetJournal, ReadsBackWhatWasWritten)
{
    reset_journal j = {"0000:01:00.0", "0000:00:01.0", 0x50};
    char text[JOURNAL_TEXT_LEN];
    format_reset_journal(j, text);
    EXPECT_STREQ(text, "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0050\n");
    reset_journal back = {};
    ASSERT_TRUE(parse_reset_journal(text, &back));
    EXPECT_STREQ(back.card, j.card);
    EXPECT_STREQ(back.bridge, j.bridge);
    EXPECT_EQ(back.control, 0x50u);
}

TEST(ResetJournal, RefusesAnythingElse)
{
    const char *texts[] = {
        "",
        "card 0000:01:00.0\nbridge 0000:00:01.0\n",                          // cut short
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010",            // no line end
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\nmore\n",    // more after it
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x10\n",            // not four digits
        "card 0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x00A0\n",          // not as written
        "card 0000:01:00.0\nbridge pci0000:00\ncontrol 0x0010\n",            // no bridge address
        "card 01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\n",               // no domain
        "card  0000:01:00.0\nbridge 0000:00:01.0\ncontrol 0x0010\n",         // spacing
        "bridge 0000:00:01.0\ncard 0000:01:00.0\ncontrol 0x0010\n",          // order
        "card 0000:01:00.0;x\nbridge 0000:00:01.0\ncontrol 0x0010\n",
    };
    for (const char *text : texts) {
        reset_journal j = {"untouched", "untouched", 7};
        EXPECT_FALSE(parse_reset_journal(text, &j)) << text;
        EXPECT_STREQ(j.card, "untouched") << text;
    }
}

}  // namespace
