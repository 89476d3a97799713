// SPDX-License-Identifier: GPL-2.0-or-later
// How the firmware writes its two logs into card memory: the debug ring and
// the flash log with its cursor table. These are the layouts the log
// collector reads back, so both writers keep to them exactly.
#ifndef NPUSIM_FWLOG_H
#define NPUSIM_FWLOG_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace npusim {

// Where the next debug text goes: at the end mark "EOL" (the first one
// before the first zero byte, as a reader finds it), else at the first zero
// byte, else at the start.
size_t debug_ring_cursor(const uint8_t *ring, size_t size);

// Appends text at the cursor, wrapping byte by byte at the end of the ring,
// then writes the end mark "EOL" and a zero byte. The mark never straddles
// the end: when fewer than four bytes remain, they become '\n' and the mark
// goes to the start.
void debug_ring_append(uint8_t *ring, size_t size, std::string_view text);

constexpr size_t kFlashHalf = 0x10000;
constexpr size_t kCursorWords = 8192;

// Appends one record to the flash log. Records are written whole into the
// half that holds the cursor; one that would reach the end of the half goes
// to the start of the other half, which is erased (0xFF) first. After each
// record the next unwritten cursor word receives the DMA address of the new
// write position; a full table is erased and starts again at word 0.
void flash_log_append(uint8_t *area, uint8_t *cursors, std::string_view text);

}  // namespace npusim

#endif
