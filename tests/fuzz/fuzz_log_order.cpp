// SPDX-License-Identifier: GPL-2.0-or-later
// The log ordering on arbitrary card memory: never reads or writes outside
// the buffers, and what it reports holds in the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "check.h"
#include "log_order.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Card memory is never empty (and an empty vector has no buffer at all).
    if (size == 0)
        return 0;
    // An exact-size copy, so that any read past the end is caught.
    std::vector<uint8_t> buf(data, data + size);
    const uint8_t *ring = buf.data();

    debug_ring_layout layout = find_debug_ring_layout(ring, size);
    if (layout.has_mark) {
        CHECK(layout.mark + 3 <= size);
        CHECK(memcmp(ring + layout.mark, "EOL", 3) == 0);
        CHECK(memchr(ring, 0, layout.mark + 3) == nullptr);
        CHECK(layout.oldest == size ||
              (layout.oldest >= layout.mark + 4 && ring[layout.oldest] != 0));
        for (size_t i = layout.mark + 4; i < layout.oldest && i < size; i++)
            CHECK(ring[i] == 0);
    }

    size_t used = flash_half_used(ring, size);
    CHECK(used <= size);
    CHECK(memchr(ring, 0xFF, used) == nullptr);
    CHECK(used == size || ring[used] == 0xFF);

    // Exactly as much room as the log the buffer holds.
    std::vector<uint8_t> out(size);
    size_t len = order_debug_log(ring, size, layout, out.data());
    if (!layout.has_mark) {
        CHECK(len == size && memcmp(out.data(), ring, size) == 0);
    } else {
        // Neither the mark nor the zeros behind it: at most the ring less the mark.
        CHECK(len + 3 <= size);
        CHECK(memcmp(out.data() + len - layout.mark, ring, layout.mark) == 0);
    }

    int half = -1;
    uint64_t cursor = 0;
    if (find_flash_cursor(ring, size, &cursor)) {
        CHECK(size >= 8);
        CHECK(cursor != UINT64_MAX);
        half = flash_cursor_half(cursor);
        CHECK(half >= -1 && half <= 1);
    }
    // The buffer as a flash log area: no erased byte comes out.
    const size_t even = size & ~static_cast<size_t>(1);
    len = order_flash_log(ring, even, half, out.data());
    CHECK(len <= even && memchr(out.data(), 0xFF, len) == nullptr);
    return 0;
}
