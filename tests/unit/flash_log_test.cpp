// SPDX-License-Identifier: GPL-2.0-or-later
// Flash log: used length of a half, the current cursor, and its half.
#include <gtest/gtest.h>

#include <vector>

#include "log_order.h"
#include "npu_card.h"

namespace {

TEST(FlashHalf, UsedLengthStopsAtFirstErasedByte)
{
    struct {
        std::vector<uint8_t> half;
        size_t used;
    } cases[] = {
        {{0xFF, 'a', 'b'}, 0},
        {{'a', 'b', 0xFF, 'c', 0xFF}, 2},  // text resuming after 0xFF is not used
        {{'a', 0, 'b'}, 3},                // zero bytes are text
        {{'a', 'b', 'c'}, 3},              // a full half
    };
    for (const auto &c : cases)
        EXPECT_EQ(flash_half_used(c.half.data(), c.half.size()), c.used);
}

std::vector<uint8_t> table_of(const std::vector<uint64_t> &words, size_t nwords)
{
    std::vector<uint8_t> t(nwords * 8, 0xFF);
    for (size_t i = 0; i < words.size(); i++)
        for (int b = 0; b < 8; b++)
            t[i * 8 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
    return t;
}

TEST(FlashCursor, LastWordBeforeFirstUnwritten)
{
    const uint64_t unwritten = UINT64_MAX;
    struct {
        std::vector<uint64_t> words;
        bool found;
        uint64_t cursor;
    } cases[] = {
        {{}, false, 0},
        {{unwritten, 0x801de0010}, false, 0},  // words behind the first unwritten one are ignored
        {{0x801de0010}, true, 0x801de0010},
        {{0x801de0010, 0x801df0000, unwritten, 0x801de0000}, true, 0x801df0000},
        {{0x0102030405060708}, true, 0x0102030405060708},  // read little-endian
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> t = table_of(c.words, 8);
        uint64_t cursor = 0;
        EXPECT_EQ(find_flash_cursor(t.data(), t.size(), &cursor), c.found);
        if (c.found) {
            EXPECT_EQ(cursor, c.cursor);
        }
    }
}

TEST(FlashCursor, FullTableTakesLastWord)
{
    std::vector<uint64_t> words(FLASH_PTR_SIZE / 8, 0x801de0000);
    words.back() = 0x801df1234;
    std::vector<uint8_t> t = table_of(words, words.size());
    uint64_t cursor = 0;
    ASSERT_TRUE(find_flash_cursor(t.data(), t.size(), &cursor));
    EXPECT_EQ(cursor, 0x801df1234u);
}

TEST(FlashCursor, HalfOfCursor)
{
    struct {
        uint64_t cursor;
        int half;
    } cases[] = {
        {0x801de0000, 0},  {0x801deffff, 0},
        {0x801df0000, 1},  {0x801dfffff, 1},  // each half's ends
        {0x801e00000, -1},                    // one past the area
        {0x801ddffff, -1},                    // one before it
        {0x1de0000, -1},                      // a device address without the DMA offset
        {0, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(flash_cursor_half(c.cursor), c.half) << std::hex << c.cursor;
}

}  // namespace
