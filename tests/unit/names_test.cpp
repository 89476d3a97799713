// SPDX-License-Identifier: GPL-2.0-or-later
// Reading device paths, PCI addresses and register values, and str_cut.
#include <gtest/gtest.h>

#include <cstring>

#include "libfw.h"
#include "names.h"

namespace {

// Only /dev/npu followed by decimal digits and nothing else gives a number. A leading zero is
// accepted, so npu07 is 7, while a sign, a suffix, a subdirectory or ten digits give -1.
TEST(Names, DevnumOfPath)
{
    struct {
        const char *path;
        int devnum;
    } cases[] = {
        {"/dev/npu0", 0},   {"/dev/npu12", 12},         {"/dev/npu07", 7},     {"/dev/npu", -1},
        {"/dev/npu1x", -1}, {"/dev/npu0ch0", -1},       {"/dev/sub/npu1", -1}, {"", -1},
        {"/dev/npu-1", -1}, {"/dev/npu1234567890", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(devnum_of_path(c.path), c.devnum) << c.path;
}

// A card's plain node, its ch nodes and its _mgmt node belong to it. A name whose digits run on,
// such as npu12 for card 1 or npu00 for card 0, does not.
TEST(Names, CardNodeExcludesOtherCards)
{
    struct {
        const char *path;
        int devnum;
        bool own;
    } cases[] = {
        {"/dev/npu1", 1, true},
        {"/dev/npu1ch0", 1, true},
        {"/dev/npu1ch1", 1, true},
        {"/dev/npu1_mgmt", 1, true},
        {"/dev/npu12", 1, false},
        {"/dev/npu12_mgmt", 1, false},
        {"/dev/npu10ch0", 1, false},
        {"/dev/npu0", 0, true},
        {"/dev/npu00", 0, false},
        {"/dev/npu", 1, false},
        {"", 1, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_card_node(c.path, c.devnum), c.own) << c.path;
}

// Accepted: four hex digits, two more, a device of at most 1f and a function of 0 to 7, with
// nothing before or after.
TEST(Names, PciAddress)
{
    struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"0000:01:00.0", true},    {"0001:af:1f.7", true},  {"0000:00:01.0", true},
        {"01:00.0", false},        {"pci0000:00", false},   {"", false},
        {"0000:01:00.8", false},   {"0000:01:20.0", false}, {"0000:01:00.0 ", false},
        {"0000:01:00.0;x", false}, {"000g:01:00.0", false}, {"0000-01:00.0", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_pci_address(c.text), c.ok) << c.text;
}

// One to four hex digits of either case, with no prefix or spaces. v starts at 12345, so a success
// has to overwrite it.
TEST(Names, ControlValue)
{
    struct {
        const char *text;
        bool ok;
        unsigned value;
    } cases[] = {
        {"0010", true, 0x10}, {"0", true, 0},      {"ffff", true, 0xffff}, {"00A0", true, 0xa0},
        {"", false, 0},       {"10000", false, 0}, {"0x10", false, 0},     {"00 1", false, 0},
    };
    for (const auto &c : cases) {
        unsigned v = 12345;
        EXPECT_EQ(parse_control_value(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// Leading spaces, a plus sign and trailing text are accepted, so 3x is 3, and negatives come back
// as they are. 00, -0 and anything outside the int range give -1.
TEST(Names, DeviceNumber)
{
    struct {
        const char *arg;
        int devnum;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"3x", 3},
        {" 12", 12},
        {"+5", 5},
        {"-2", -2},
        {"00", -1},
        {"-0", -1},
        {"abc", -1},
        {"", -1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        // Out of range: no card, rather than the card the number wraps onto.
        {"2147483648", -1},
        {"4294967296", -1},
        {"4294967297", -1},
        {"-4294967295", -1},
        {"-2147483649", -1},
        {"99999999999999999999", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_device_number(c.arg), c.devnum) << c.arg;
}

// A cut longer than what is left, or a negative length, ends at the string's end; a start at the
// end changes nothing.
TEST(StrCut, RemovesInPlace)
{
    struct {
        const char *text;
        int start;
        int len;
        const char *after;
    } cases[] = {
        {"0000:01:00.0", 0, 5, "01:00.0"},
        {"0000", 0, 5, ""},       // shorter than the cut
        {"", 0, 5, ""},           // empty stays empty
        {"abcdef", 2, -1, "ab"},  // negative length: to the end
        {"abcdef", 2, 2, "abef"},
        {"abcdef", 6, 3, "abcdef"},
    };
    for (const auto &c : cases) {
        // 32 bytes hold every text here along with its terminator.
        char buf[32];
        strcpy(buf, c.text);
        str_cut(buf, c.start, c.len);
        EXPECT_STREQ(buf, c.after) << c.text;
    }
}

}  // namespace
