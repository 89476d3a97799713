// SPDX-License-Identifier: GPL-2.0-or-later
// The simulator's pure logic: host descriptions, the firmware's two log
// writers, the image format and event lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "events.h"
#include "fwlog.h"
#include "host.h"
#include "image.h"
#include "npu_card.h"
#include "uapi/npu_ioctl.h"

using namespace npusim;

// Card 0 lands on bus 01 and card 7 on bus 08, so a card with no address line sits on the bus one
// past its device number. The node line belongs to the card named last. The management class name
// follows the number 7, not the written 07.
TEST(HostDescription, DefaultsFollowTheDeviceNumber) {
    Host h;
    std::string err;
    ASSERT_TRUE(parse_host("# two cards\ncard 0\ncard 7\nnode npu07\n", "", &h, &err)) << err;
    ASSERT_EQ(h.cards.size(), 2u);
    EXPECT_EQ(h.cards[0].address, "0000:01:00.0");
    EXPECT_EQ(h.cards[0].bridge, "0000:00:01.0");
    EXPECT_EQ(h.cards[1].node, "npu07");
    EXPECT_EQ(h.cards[1].mgmt_class_name(), "npu7_mgmt");
    EXPECT_EQ(h.cards[1].address, "0000:08:00.0");
}

// The checks read the copy parsed back from format_host's text, so each value must survive being
// written out and read again.
TEST(HostDescription, FormatReadsBackAsTheSameHost) {
    const char
        *text = "card 3\naddress 0001:01:00.1\nbridge none\nversion 2.0 beta\nmissing busname\nmissing npu3ch1\n"
                "install-time never\nmigrate-time 500ms\nfault mgmt-fail FW_VERSION after 3\nfault mgmt-status 103 7\n"
                "fault busy npu3ch0\nfault no-access npu3\nfault corrupt-readback\nfault dma-from-device debug\n"
                "bridge-control 0x0000\nbridge-control-now 0x0040\npresent no\njob whole 5 9.9\n"
                "pending partial 3.1 rc\ntrial-of 1.0\n";
    Host a, b;
    std::string err;
    ASSERT_TRUE(parse_host(text, "", &a, &err)) << err;
    ASSERT_TRUE(parse_host(format_host(a), "", &b, &err)) << err;
    EXPECT_EQ(format_host(a), format_host(b));
    const Card &c = b.cards[0];
    EXPECT_EQ(c.bridge, "");
    EXPECT_EQ(c.version, "2.0 beta");
    EXPECT_TRUE(c.faults.install.never);
    EXPECT_EQ(c.faults.migrate.ns, 500000000u);
    ASSERT_EQ(c.faults.mgmt.size(), 2u);
    // The opcode named FW_VERSION in the text is stored as the number 104.
    EXPECT_EQ(c.faults.mgmt[0].opcode, 104u);
    EXPECT_EQ(c.faults.mgmt[0].after, 3u);
    EXPECT_EQ(c.faults.mgmt[1].status, 7u);
    EXPECT_EQ(c.job.version, "9.9");
    EXPECT_EQ(c.pending_version, "3.1 rc");
    EXPECT_FALSE(c.present);
    EXPECT_EQ(c.bridge_control, 0x0000);
    EXPECT_EQ(c.bridge_control_now, 0x0040);
    // The list follows card_faults' own order, not the order of the fault lines. The debug area is
    // shown as an address, install-time never counts as a fault, and missing entries come last.
    EXPECT_EQ(card_faults(c),
              "dma-from-device 0x1e00000,corrupt-readback,install-never,mgmt-fail:104@3,mgmt-status:103=7,"
              "busy:npu3ch0,no-access:npu3,missing:busname,missing:npu3ch1");
}

// fault none drops the faults and puts migrate-time back from 1s to 2s, but the missing entry and
// the version stay.
TEST(HostDescription, FaultNoneClearsFaultsAndDurationsOnly) {
    Host h;
    std::string err;
    ASSERT_TRUE(parse_host("card 0\nmissing npu0ch1\ninstall-time never\nmigrate-time 1s\nfault no-rescan\n"
                           "fault mgmt-fail 104\nfault busy npu0\nversion 2.0\n",
                           "", &h, &err))
        << err;
    Card &c = h.cards[0];
    ASSERT_TRUE(apply_card_line(&c, "fault none", "", &err)) << err;
    EXPECT_EQ(card_faults(c), "missing:npu0ch1");
    EXPECT_EQ(c.faults.migrate.ns, 2000000000u);
    EXPECT_EQ(c.version, "2.0");
}

// Errors tied to one line name that line, while clashes between cards carry no line number. Card 0
// takes 0000:01:00.0 by default, which is why card 1 may not claim it.
TEST(HostDescription, RejectsWhatCannotBeBuilt) {
    const struct {
        const char *text, *error;
    } cases[] = {
        {"node npu0\n", "line 1: 'node' before the first card line"},
        {"card 1\nnode npu2\n", "line 2: node: 'npu2' is not npu followed by the device number"},
        {"card 0\ncard 0\n", "line 2: card 0 given twice"},
        {"card 0\naddress 0000:1:00.0\n", "line 2: address: '0000:1:00.0' is not a PCI address like 0000:01:00.0"},
        {"card 0\ncard 1\naddress 0000:01:00.0\n", "cards 0 and 1 share the address 0000:01:00.0"},
        {"card 0\nfault melt\n", "line 2: unknown fault 'melt'"},
        {"card 0\ninstall-time soon\n", "line 2: install-time: expected a duration such as 3s, 500ms or never"},
        {"card 0\ncolour blue\n", "line 2: unknown keyword 'colour'"},
        {"card 0\nfault busy\n", "line 2: fault busy: expected 1 argument(s)"},
        {"card 0\nfault dma-to-device nowhere\n",
         "line 2: fault dma-to-device: expected nothing or a card-memory area"},
        {"card 0\nfault mgmt-fail 104 after\n", "line 2: fault mgmt-fail: expected OPCODE [after N]"},
        {"card 0\nbridge 0000:00:05.0\ncard 1\nbridge 0000:00:05.0\nbridge-control 0x50\n",
         "cards below bridge 0000:00:05.0 give different bridge-control values"},
    };
    for (const auto &c : cases) {
        Host h;
        std::string err;
        EXPECT_FALSE(parse_host(c.text, "", &h, &err)) << c.text;
        EXPECT_EQ(err, c.error);
    }
    std::string many;
    for (int i = 0; i < 17; i++) many += "card " + std::to_string(i) + "\n";
    Host h;
    std::string err;
    EXPECT_FALSE(parse_host(many, "", &h, &err));
    EXPECT_EQ(err, "line 17: more than 16 cards");
}

// 1 500 000 000 ns is not a whole number of seconds, so it prints as 1500ms, and zero prints as
// 0ns; each text must parse back to the same count.
TEST(Durations, PrintInTheLargestWholeUnit) {
    const struct {
        uint64_t ns;
        const char *text;
    } cases[] = {{1000000000, "1s"},     {3000000000, "3s"}, {100000000, "100ms"}, {50000000, "50ms"},
                 {1500000000, "1500ms"}, {2000, "2us"},      {7, "7ns"},           {0, "0ns"}};
    for (const auto &c : cases) {
        EXPECT_EQ(format_duration(c.ns), c.text);
        Duration d;
        ASSERT_TRUE(parse_duration(c.text, &d));
        EXPECT_EQ(d.ns, c.ns);
    }
}

// Orders a ring the way the log collector does, to check the writer
// against the reader's rules.
static std::string read_ring(const std::vector<uint8_t> &r) {
    // m is the mark's offset; the mark and the byte after it, four in all, are skipped along with
    // any zeros behind them.
    size_t m = debug_ring_cursor(r.data(), r.size());
    std::string s(r.begin(), r.end());
    size_t i = m + 4;
    while (i < r.size() && r[i] == 0) i++;
    // Zeros run to the end, so the ring has not wrapped and the log is only what precedes the
    // mark.
    if (i >= r.size()) return s.substr(0, m);
    // Wrapped: the oldest text runs from the first nonzero byte to the end, then the newest from
    // the start up to the mark.
    return s.substr(i) + s.substr(0, m);
}

// Lines of 7 or 8 bytes wrap a 64-byte ring several times. Each read holds at most 60 bytes, the
// ring less the mark's four, and must be the newest tail of all that was written, in order.
TEST(DebugRing, KeepsOrderAndTheEndMarkAcrossWraps) {
    std::vector<uint8_t> ring(64, 0);
    std::string all;
    for (int i = 0; i < 40; i++) {
        std::string line = "line " + std::to_string(i) + "\n";
        debug_ring_append(ring.data(), ring.size(), line);
        all += line;
        std::string got = read_ring(ring);
        ASSERT_LE(got.size(), 60u);
        // Padding before a mark that would straddle the end reads as blank lines.
        std::string trimmed;
        for (size_t k = 0; k < got.size(); k++)
            if (!(got[k] == '\n' && k + 1 < got.size() && got[k + 1] == '\n')) trimmed += got[k];
        EXPECT_EQ(all.substr(all.size() - trimmed.size()), trimmed) << i;
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ring.data()) + debug_ring_cursor(ring.data(), 64), 3), "EOL");
}

// The eight bytes copied include the terminating zero. The append writes over the old mark at
// offset 4 and sets a new one at offset 8.
TEST(DebugRing, ContinuesAFixtureAtItsMark) {
    std::vector<uint8_t> ring(32, 0);
    memcpy(ring.data(), "old\nEOL", 8);
    debug_ring_append(ring.data(), ring.size(), "new\n");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ring.data()), 12), std::string("old\nnew\nEOL\0", 12));
}

static uint64_t word(const std::vector<uint8_t> &c, size_t i) {
    uint64_t v;
    memcpy(&v, &c[8 * i], 8);
    return v;
}

// Each append writes the next word of the cursor table with the address just past its record;
// words not yet written stay all ones.
TEST(FlashLog, AdvancesTheCursorAndSwitchesHalves) {
    std::vector<uint8_t> area(2 * kFlashHalf, 0xff), cur(kCursorWords * 8, 0xff);
    const uint64_t base = FLASH_LOG_ADDR + DMA_ADDR_OFFSET;
    std::string rec(1000, 'a');
    rec.back() = '\n';
    flash_log_append(area.data(), cur.data(), rec);
    EXPECT_EQ(word(cur, 0), base + 1000);
    EXPECT_EQ(word(cur, 1), ~0ULL);
    for (int i = 1; i < 65; i++) flash_log_append(area.data(), cur.data(), rec);
    // 65 records of 1000 bytes do not fit one half: the 66th goes to the second.
    EXPECT_EQ(word(cur, 64), base + 65000);
    flash_log_append(area.data(), cur.data(), rec);
    // The 66th record is the first in the second half, so its cursor is one record into that half.
    EXPECT_EQ(word(cur, 65), base + kFlashHalf + 1000);
    EXPECT_EQ(area[kFlashHalf + 1000], 0xff);
    EXPECT_EQ(area[65000], 0xff);
    // Back to the first half, which is erased first.
    for (int i = 0; i < 65; i++) flash_log_append(area.data(), cur.data(), rec);
    // Words 66 to 129 fill the second half with 65 records, so word 130 is the first record back
    // in the first half. Byte 1000 there was written in the first pass and reads as erased again.
    EXPECT_EQ(word(cur, 130), base + 1000);
    EXPECT_EQ(area[1000], 0xff);
}

// Every cursor word is written, so the table is full. The append erases it and goes on from the
// cursor it held, 10 bytes in, so the 2-byte record ends at 12.
TEST(FlashLog, ErasesAFullCursorTable) {
    std::vector<uint8_t> area(2 * kFlashHalf, 0xff), cur(kCursorWords * 8, 0);
    for (size_t i = 0; i < kCursorWords; i++) {
        uint64_t v = FLASH_LOG_ADDR + DMA_ADDR_OFFSET + 10;
        memcpy(&cur[8 * i], &v, 8);
    }
    flash_log_append(area.data(), cur.data(), "x\n");
    EXPECT_EQ(word(cur, 0), FLASH_LOG_ADDR + DMA_ADDR_OFFSET + 12);
    EXPECT_EQ(word(cur, 1), ~0ULL);
}

TEST(Image, CarriesItsVersionAndRejectsDamage) {
    std::vector<uint8_t> img = make_image("2.5.0-test");
    ASSERT_EQ(img.size(), kImageSize);
    std::string v;
    ASSERT_TRUE(read_image(img.data(), img.size(), &v));
    EXPECT_EQ(v, "2.5.0-test");
    // One flipped bit at any of these offsets, from the first byte to the last, must make
    // read_image fail.
    for (size_t at : {size_t(0), size_t(12), size_t(20), size_t(4096), kImageSize - 1}) {
        std::vector<uint8_t> bad = img;
        bad[at] ^= 1;
        EXPECT_FALSE(read_image(bad.data(), bad.size(), &v)) << at;
    }
    EXPECT_NE(make_image("a"), make_image("b"));
}

// The side that is the host buffer prints as host, addresses and lengths print in hex, and the
// errno prints by name, with 0 as ok.
TEST(Events, ShowTheRecordAsSentAndTheAnswer) {
    DmaRecord r{0x7fff0000, 0x801f00000, 0x100000};
    EXPECT_EQ(dma_event("npu0ch0", true, &r, 0),
              "ioctl npu0ch0 PDMA_TO_DEVICE src=host dst=0x801f00000 len=0x100000 => ok");
    DmaRecord f{0x801e00000, 0x7fff0000, 16};
    EXPECT_EQ(dma_event("npu1ch1", false, &f, EIO),
              "ioctl npu1ch1 PDMA_FROM_DEVICE src=0x801e00000 dst=host len=0x10 => EIO");
    uint32_t w[11] = {103, 0x100000};
    uint32_t ans[3] = {0, 0, 0};
    // All eleven words print in hex after the command name that 103 maps to.
    EXPECT_EQ(admin_event("npu0_mgmt", w, 0, ans),
              "ioctl npu0_mgmt NPU_ADMIN_CMD FW_UPDATE_WHOLE words=0x67,0x100000,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0 "
              "=> ok answer=0x0,0x0,0x0");
    EXPECT_EQ(admin_event("npu0ch0", nullptr, EINVAL, nullptr), "ioctl npu0ch0 NPU_ADMIN_CMD => EINVAL");
    EXPECT_EQ(sleep_event(50000000), "sleep 50ms");
}
