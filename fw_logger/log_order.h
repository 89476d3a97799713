// SPDX-License-Identifier: GPL-2.0-or-later
// Putting the card's logs back into chronological order. Pure functions of
// the bytes read from card memory, so tests and fuzzers reach them without
// a card.
#ifndef VELMORA_LOG_ORDER_H
#define VELMORA_LOG_ORDER_H

#include <cstddef>
#include <cstdint>

// Where the debug ring's text lies. The newest text ends at the end mark
// "EOL" (at mark); the mark and the byte after it are followed by zeros and
// then, when the ring has wrapped, by the oldest text from oldest to the
// end of the ring.
struct debug_ring_layout {
    bool has_mark;
    size_t mark;
    size_t oldest;  // == ring size when the ring has not wrapped
};

debug_ring_layout find_debug_ring_layout(const uint8_t *ring, size_t size);

// Bytes of a flash log half in use: up to its first 0xFF byte.
size_t flash_half_used(const uint8_t *half, size_t size);

// The current cursor of the flash cursor table (little-endian 64-bit words,
// all bits set when unwritten): the last word written before the first
// unwritten one. False when the first word is unwritten.
bool find_flash_cursor(const uint8_t *table, size_t size, uint64_t *cursor);

// Which half of the flash log area a cursor points into: 0 or 1, or -1
// when the cursor lies outside the area.
int flash_cursor_half(uint64_t cursor);

// The debug log in chronological order, written into out (room for size
// bytes); returns its length. A wrapped ring gives the oldest text to the end
// of the ring, then the text in front of the mark; one that has not wrapped
// the text in front of the mark; one without a mark the ring as read.
size_t order_debug_log(const uint8_t *ring, size_t size, const debug_ring_layout &layout,
                       uint8_t *out);

// The flash log in chronological order, written into out (room for size
// bytes): the used part of the older half, then that of the newer one, the
// half that holds the cursor (cursor_half, 0 or 1). Without a usable cursor
// (-1) the first half counts as the older. Returns its length.
size_t order_flash_log(const uint8_t *area, size_t size, int cursor_half, uint8_t *out);

#endif
