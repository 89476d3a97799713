// SPDX-License-Identifier: GPL-2.0-or-later
#include "fwlog.h"

#include <cstring>

#include "npu_card.h"

namespace npusim {

// Only bytes before the first zero are searched for the mark, e.g. "abcEOL" followed by a zero
// gives 3; a ring with neither a mark nor a zero byte gives 0.
size_t debug_ring_cursor(const uint8_t *ring, size_t size) {
    const void *z = memchr(ring, 0, size);
    size_t limit = z ? static_cast<size_t>(static_cast<const uint8_t *>(z) - ring) : size;
    for (size_t i = 0; i + 3 <= limit; i++)
        if (ring[i] == 'E' && ring[i + 1] == 'O' && ring[i + 2] == 'L') return i;
    return z ? limit : 0;
}

void debug_ring_append(uint8_t *ring, size_t size, std::string_view text) {
    size_t pos = debug_ring_cursor(ring, size);
    for (char ch : text) {
        // Writing starts at the cursor, so the new text overwrites the old mark; text longer than
        // the ring wraps onto its own start.
        ring[pos] = static_cast<uint8_t>(ch);
        pos = (pos + 1) % size;
    }
    // The mark and its zero byte need four bytes: with size 16 and pos 13, bytes 13 to 15 become
    // '\n' and the mark goes to 0.
    if (pos + 4 > size) {
        memset(ring + pos, '\n', size - pos);
        pos = 0;
    }
    memcpy(ring + pos, "EOL", 4);
}

static uint64_t get_le64(const uint8_t *p) {
    uint64_t v = 0;
    // Little-endian: p[0] is the lowest byte.
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

static void put_le64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void flash_log_append(uint8_t *area, uint8_t *cursors, std::string_view text) {
    // Cursor words hold DMA addresses, so the area offset is this base plus the position.
    const uint64_t base = FLASH_LOG_ADDR + DMA_ADDR_OFFSET;
    // Erased cursor words read as all ones.
    const uint64_t unwritten = ~0ULL;
    // A record is cut to one byte under a half so it always fits into an empty half.
    if (text.size() >= kFlashHalf) text = text.substr(0, kFlashHalf - 1);

    size_t k = 0;
    while (k < kCursorWords && get_le64(cursors + 8 * k) != unwritten) k++;
    size_t pos;
    uint64_t cur = k ? get_le64(cursors + 8 * (k - 1)) : unwritten;
    // Unsigned subtraction makes a cursor below the base wrap high and fail the test. Without a
    // usable cursor, the position is the first 0xFF byte of the first half, or the start of the
    // second half when the first half has none.
    if (k && cur - base < 2 * kFlashHalf) {
        pos = static_cast<size_t>(cur - base);
    } else {
        const void *ff = memchr(area, 0xff, kFlashHalf);
        pos = ff ? static_cast<size_t>(static_cast<const uint8_t *>(ff) - area) : kFlashHalf;
    }

    size_t half = pos < kFlashHalf ? 0 : 1;
    // The test is >=, so a record may not end exactly at the end of its half: pos 0xFFF0 with 16
    // bytes moves to the other half.
    if (pos + text.size() >= (half + 1) * kFlashHalf) {
        half ^= 1;
        memset(area + half * kFlashHalf, 0xff, kFlashHalf);
        pos = half * kFlashHalf;
    }
    memcpy(area + pos, text.data(), text.size());
    pos += text.size();

    // The table is erased only when a record arrives with every word used, and the new cursor then
    // goes into word 0.
    if (k == kCursorWords) {
        memset(cursors, 0xff, kCursorWords * 8);
        k = 0;
    }
    put_le64(cursors + 8 * k, base + pos);
}

}  // namespace npusim
