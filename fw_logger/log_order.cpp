// SPDX-License-Identifier: GPL-2.0-or-later
#include <cstring>

#include "log_order.h"
#include "npu_card.h"

// The search stops at the first "EOL" in front of the first zero byte; without one, the default
// layout (no mark, oldest at size) is returned.
debug_ring_layout find_debug_ring_layout(const uint8_t *ring, size_t size)
{
    debug_ring_layout layout = {false, 0, size};
    // The mark is searched only in front of the first zero byte: the text
    // never holds one, so anything behind it is not the newest text.
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(ring, 0, size));
    size_t searched = zero ? static_cast<size_t>(zero - ring) : size;
    // m + 3 <= searched keeps all three mark bytes inside the searched text; with searched below 3
    // the loop never runs.
    for (size_t m = 0; m + 3 <= searched; m++) {
        if (ring[m] == 'E' && ring[m + 1] == 'O' && ring[m + 2] == 'L') {
            layout.has_mark = true;
            layout.mark = m;
            break;
        }
    }
    if (!layout.has_mark)
        return layout;
    // The byte after the mark goes with it, unexamined.
    size_t i = layout.mark + 4;
    // If zeros run to the end of the ring, or mark + 4 is already past it, oldest becomes size:
    // the ring has not wrapped.
    while (i < size && ring[i] == 0)
        i++;
    layout.oldest = i < size ? i : size;
    return layout;
}

size_t flash_half_used(const uint8_t *half, size_t size)
{
    const void *ff = memchr(half, 0xFF, size);
    return ff ? static_cast<size_t>(static_cast<const uint8_t *>(ff) - half) : size;
}

static uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    // Byte 7 goes in first and ends highest, so the words read as little-endian on any host.
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

bool find_flash_cursor(const uint8_t *table, size_t size, uint64_t *cursor)
{
    // Bytes past the last whole 8-byte word are ignored.
    size_t words = size / 8;
    size_t k = 0;
    while (k < words && le64(table + 8 * k) != UINT64_MAX)
        k++;
    if (k == 0)
        return false;
    *cursor = le64(table + 8 * (k - 1));
    return true;
}

int flash_cursor_half(uint64_t cursor)
{
    // A cursor below the area's base wraps to a huge unsigned value, so this one test rejects both
    // sides.
    uint64_t pos = cursor - (FLASH_LOG_ADDR + DMA_ADDR_OFFSET);
    if (pos >= FLASH_LOG_SIZE)
        return -1;
    return pos < FLASH_LOG_SIZE / 2 ? 0 : 1;
}

size_t order_debug_log(const uint8_t *ring, size_t size, const debug_ring_layout &layout,
                       uint8_t *out)
{
    if (!layout.has_mark) {
        memcpy(out, ring, size);
        return size;
    }
    // Example: size 16, mark 5, oldest 12 gives bytes 12..15, then 0..4, a length of 9.
    size_t older = layout.oldest < size ? size - layout.oldest : 0;
    memcpy(out, ring + layout.oldest, older);
    memcpy(out + older, ring, layout.mark);
    return older + layout.mark;
}

size_t order_flash_log(const uint8_t *area, size_t size, int cursor_half, uint8_t *out)
{
    const size_t half_size = size / 2;
    const uint8_t *half[2] = {area, area + half_size};
    // Both 1 and -1 make the second half the newer one.
    const int newer = cursor_half == 0 ? 0 : 1;
    const int older = 1 - newer;
    size_t len = flash_half_used(half[older], half_size);
    memcpy(out, half[older], len);
    size_t newer_len = flash_half_used(half[newer], half_size);
    memcpy(out + len, half[newer], newer_len);
    return len + newer_len;
}
