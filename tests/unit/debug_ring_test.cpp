// SPDX-License-Identifier: GPL-2.0-or-later
// Ordering of the debug log ring: where the newest text ends and where the
// oldest begins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_order.h"

namespace {

// Expected layout of a ring built from pieces; mark and oldest are compared only when has_mark is
// true.
struct ring_case {
    const char *name;
    size_t size;
    // Pieces written into a zeroed ring: offset and bytes.
    std::vector<std::pair<size_t, std::string>> pieces;
    bool has_mark;
    size_t mark;
    size_t oldest;
};

// Each piece is copied at its offset into a ring of zeros and must end inside it.
std::vector<uint8_t> make_ring(const ring_case &c)
{
    std::vector<uint8_t> ring(c.size, 0);
    for (const auto &p : c.pieces)
        std::copy(p.second.begin(), p.second.end(), ring.begin() + p.first);
    return ring;
}

const size_t MiB = 0x100000;

std::string text(size_t n, char c = 'a')
{
    return std::string(n, c);
}

// A mark is EOL plus one more byte, and it counts only if no zero byte comes before it. oldest is
// the first nonzero byte from mark + 4 onward, or size if there is none. In the 16-byte case a
// mark at 13 leaves nothing at 17, so oldest is 16.
const ring_case cases[] = {
    {"all zeros", MiB, {}, false, 0, MiB},
    {"first byte zero hides text", MiB, {{1, "abcEOL!"}}, false, 0, MiB},
    {"zero before the mark hides it", MiB, {{0, "abc"}, {4, "defEOL!"}}, false, 0, MiB},
    {"no zero and no mark", 16, {{0, text(16)}}, false, 0, 16},
    {"mark at 0, nothing behind", MiB, {{0, "EOL!"}}, true, 0, MiB},
    {"not wrapped", MiB, {{0, "hello\nEOL!"}}, true, 6, MiB},
    {"only the first mark counts", MiB, {{0, "aEOL!EOL!"}}, true, 1, 5},
    {"wrapped after zeros",
     MiB,
     {{0, text(0x40000)}, {0x40000, "EOL!"}, {0x40010, text(MiB - 0x40010, 'b')}},
     true,
     0x40000,
     0x40010},
    {"oldest text right behind the mark's byte",
     MiB,
     {{0, text(100)}, {100, "EOL?"}, {104, text(MiB - 104, 'b')}},
     true,
     100,
     104},
    {"byte after the mark is skipped unexamined", 32, {{0, "xEOLz"}, {8, "old"}}, true, 1, 8},
    {"mark in the last four bytes has not wrapped",
     16,
     {{0, text(13)}, {13, "EOL"}},
     true,
     13,
     16},
    {"mark split by the end is no mark", 16, {{0, text(14)}, {14, "EO"}}, false, 0, 16},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ring_case &c, std::ostream *os)
{
    *os << c.name;
}

class DebugRing : public ::testing::TestWithParam<ring_case> {};

TEST_P(DebugRing, FindsMarkAndOldestText)
{
    const ring_case &c = GetParam();
    std::vector<uint8_t> ring = make_ring(c);
    debug_ring_layout layout = find_debug_ring_layout(ring.data(), ring.size());
    EXPECT_EQ(layout.has_mark, c.has_mark);
    if (c.has_mark) {
        EXPECT_EQ(layout.mark, c.mark);
        EXPECT_EQ(layout.oldest, c.oldest);
    }
}

// Test names may hold only letters, digits and underscores, so every other character of a case
// name becomes an underscore.
INSTANTIATE_TEST_SUITE_P(Cases, DebugRing, ::testing::ValuesIn(cases), [](const auto &info) {
    std::string n = info.param.name;
    for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return n;
});

}  // namespace
