// SPDX-License-Identifier: GPL-2.0-or-later
// The flash log put back in order against the firmware's own flash log
// writer: an area and cursor table filled from a sequence of records must
// give exactly the records still held, oldest first.
//
// Input: a byte chooses the cursor table the firmware starts from:
//   0 erased;
//   1 one invalid word (which of four by the next byte): the firmware
//     starts again at the front of the first half;
//   2 nearly or wholly full: 8192 - (next byte % 8) words of empty
//     records, so that a few records make the table start again at word 0.
// Then records, each two bytes (little-endian) of length, up to 64 KiB - 1,
// and a fill byte: a record is its number and a colon, then the fill byte.
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "fwlog.h"
#include "libfw.h"
#include "log_order.h"

namespace {

const uint64_t log_base = FLASH_LOG_ADDR + DMA_ADDR_OFFSET;

void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Flash text never holds an erased byte: it ends a half's records.
std::string record(size_t number, size_t len, uint8_t fill)
{
    std::string r = std::to_string(number) + ":";
    r.resize(len, static_cast<char>(fill == 0xFF ? 0xFE : fill));
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    std::vector<uint8_t> area(FLASH_LOG_SIZE, 0xFF);
    std::vector<uint8_t> table(FLASH_PTR_SIZE, 0xFF);
    switch (data[0] % 3) {
    case 1: {
        const uint64_t invalid[] = {FLASH_LOG_ADDR, log_base - 1, log_base + FLASH_LOG_SIZE, 0};
        put_le64(table.data(), invalid[data[1] % 4]);
        break;
    }
    case 2:
        // What the firmware leaves after that many empty records.
        for (size_t k = 0; k < npusim::kCursorWords - data[1] % 8; k++)
            put_le64(table.data() + 8 * k, log_base);
        break;
    }

    // The records each half holds: the firmware writes into one half until
    // a record would reach its end, then erases the other and goes on there.
    std::string older, newer;
    size_t used = 0;
    size_t number = 0;
    for (size_t at = 2; at + 3 <= size; at += 3) {
        size_t len = data[at] | data[at + 1] << 8;
        std::string r = record(number++, len, data[at + 2]);
        npusim::flash_log_append(area.data(), table.data(), r);
        if (used + len >= npusim::kFlashHalf) {
            older = newer;
            newer.clear();
            used = 0;
        }
        newer += r;
        used += len;
    }

    int half = -1;
    uint64_t cursor;
    if (find_flash_cursor(table.data(), table.size(), &cursor))
        half = flash_cursor_half(cursor);
    std::vector<uint8_t> out(FLASH_LOG_SIZE);
    size_t len = order_flash_log(area.data(), area.size(), half, out.data());
    const std::string held = older + newer;
    CHECK(len == held.size());
    CHECK(held.compare(0, len, reinterpret_cast<const char *>(out.data()), len) == 0);
    return 0;
}
