// SPDX-License-Identifier: GPL-2.0-or-later
// The command runners, on real shell commands.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libfw.h"

// The name the library's messages carry here.
[[maybe_unused]] static const bool named = (fw_init(UNIT_TEST_PROGRAM_NAME), true);

namespace {

// Runs cmd through find_device_list, stores its count through count, and joins the first count
// entries with a "|" after each, so an empty entry shows as "|" and zero entries give "".
std::string list_of(const char *cmd, int *count)
{
    dev_path_list list;
    // Zeroed first so the list holds no leftover stack bytes when find_device_list fills it.
    memset(list, 0, sizeof(list));
    *count = find_device_list(cmd, list);
    std::string out;
    for (int i = 0; i < *count; i++)
        out += std::string(list[i]) + "|";
    return out;
}

TEST(FindDeviceList, TakesFirstWordOfEachLine)
{
    // Each case pairs a shell command with the count and the joined entries that list_of should
    // produce for it.
    struct {
        const char *cmd;
        int count;
        const char *entries;
    } cases[] = {
        {"printf '/dev/npu0\\n/dev/npu1\\n'", 2, "/dev/npu0|/dev/npu1|"},
        {"printf '  /dev/npu0 extra words\\n'", 1, "/dev/npu0|"},
        {"printf '\\n/dev/npu3\\n'", 2, "|/dev/npu3|"},  // an empty line is an empty entry
        {"printf '/dev/npu5'", 1, "/dev/npu5|"},         // no line end at the end
        {"true", 0, ""},
        // A path longer than 31 characters is skipped, not cut.
        {"printf '/dev/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\\n/dev/npu2\\n'", 1, "/dev/npu2|"},
        {"printf '/dev/aaaaaaaaaaaaaaaaaaaaaaaaaa\\n'", 1, "/dev/aaaaaaaaaaaaaaaaaaaaaaaaaa|"},
        // The rest of an overlong line does not become a line of its own.
        {"printf '%0300d /dev/npu9\\n/dev/npu1\\n' 0", 1, "/dev/npu1|"},
    };
    for (const auto &c : cases) {
        // Starting at -1 makes the check fail if no count is ever stored.
        int count = -1;
        EXPECT_EQ(list_of(c.cmd, &count), c.entries) << c.cmd;
        EXPECT_EQ(count, c.count) << c.cmd;
    }
}

TEST(FindDeviceList, StopsAtSixteenEntries)
{
    int count = -1;
    // seq prints /dev/npu0 to /dev/npu40, 41 lines; only the first sixteen are kept, so the joined
    // text ends with "/dev/npu15|", which is eleven characters.
    std::string entries = list_of("seq -f '/dev/npu%g' 0 40", &count);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(entries.substr(entries.size() - 11), "/dev/npu15|");
}

TEST(FindDeviceList, LineStartingWithNulGivesNothing)
{
    // Errors go to stdout, so it is captured to find the message.
    testing::internal::CaptureStdout();
    int count = -1;
    list_of("printf '/dev/npu0\\n\\000/dev/npu1\\n'", &count);
    std::string out = testing::internal::GetCapturedStdout();
    // A NUL at the start of the second line drops the whole list, including the good first entry,
    // not just that line.
    EXPECT_EQ(count, 0);
    EXPECT_NE(out.find("unit_tests: (E) [find_device_list:"), std::string::npos) << out;
    EXPECT_NE(out.find("] fgets failed\n"), std::string::npos) << out;
}

TEST(ExecCmd, KeepsFirstLineWithoutLineEnd)
{
    char out[CMD_LINE_LEN] = "untouched";
    // Only the first line is kept, without its line end, and success returns 0.
    EXPECT_EQ(exec_cmd("printf '0000:01:00.0\\nsecond\\n'", out), 0);
    EXPECT_STREQ(out, "0000:01:00.0");

    strcpy(out, "untouched");
    testing::internal::CaptureStdout();
    // With no output at all, the call returns -14 and leaves out as it was.
    EXPECT_EQ(exec_cmd("true", out), -14);
    std::string msg = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(out, "untouched");
    EXPECT_NE(msg.find("] fgets error\n"), std::string::npos) << msg;
}

TEST(ExecSystem, ReportsExitStatusAndHonoursDryRun)
{
    EXPECT_EQ(exec_system("true"), 0);
    EXPECT_EQ(exec_system("exit 3"), 3);

    // verbose and dry_run are globals, so both are set back to 0 before the test ends.
    verbose = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(exec_system("true"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unit_tests: (I) true\n");

    dry_run = 1;
    testing::internal::CaptureStdout();
    // Under dry_run the command is only reported, never run, so "exit 3" still gives 0.
    EXPECT_EQ(exec_system("exit 3"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "unit_tests: (I) skipping: exit 3\n");
    dry_run = 0;
    verbose = 0;
}

TEST(Lookups, BusAddressAndDeviceNumber)
{
    // The lookup maps are globals filled by hand here and cleared at the end.
    bdf_devnum = {{"01:00.0", 0}, {"02:00.0", 1}};
    devnum_bdf = {{0, "01:00.0"}, {1, "02:00.0"}};
    int devnum = 5;
    bdf_to_devnum("02:00.0", &devnum);
    EXPECT_EQ(devnum, 1);

    testing::internal::CaptureStdout();
    bdf_to_devnum("0000:02:00.0", &devnum);  // with its domain: not the key
    // A missing key sets devnum to -1 and reports "no such bdf".
    EXPECT_EQ(devnum, -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("] no such bdf\n"), std::string::npos);

    char bdf[CMD_LINE_LEN] = "untouched";
    devnum_to_bdf(1, bdf);
    EXPECT_STREQ(bdf, "02:00.0");
    // An unknown device number leaves bdf as an empty string.
    devnum_to_bdf(7, bdf);
    EXPECT_STREQ(bdf, "");
    bdf_devnum.clear();
    devnum_bdf.clear();
}

}  // namespace
