// SPDX-License-Identifier: GPL-2.0-or-later
// The debug log put back in order against the firmware's own ring writer:
// a ring filled from a sequence of messages must give exactly the text
// still held, oldest first.
//
// Input: two bytes (little-endian) choose the ring size, 4 to 1027 bytes,
// so that a short input wraps it many times; then messages, each a length
// byte and that many bytes of text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "fwlog.h"
#include "log_order.h"

namespace {

// Log text holds no zero byte and no end mark: the format has no way to
// tell either from the end of the newest text.
void make_log_text(std::string *text)
{
    for (size_t i = 0; i < text->size(); i++) {
        if ((*text)[i] == '\0')
            (*text)[i] = '.';
        if (i >= 2 && text->compare(i - 2, 3, "EOL") == 0)
            (*text)[i] = 'l';
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const size_t ring_size = 4 + ((data[0] | data[1] << 8) % 1024);
    size_t at = 2;

    std::vector<size_t> lengths;
    std::string all;
    while (at < size) {
        const size_t want = data[at++];
        size_t n = std::min(want, size - at);
        all.append(reinterpret_cast<const char *>(data + at), n);
        lengths.push_back(n);
        at += n;
    }
    make_log_text(&all);

    // The ring as the firmware leaves it, and the text it has written: the
    // messages, and the line ends that fill the last bytes when the end
    // mark would not fit in front of the end of the ring.
    std::vector<uint8_t> ring(ring_size, 0);
    std::string written;
    size_t pos = 0, from = 0;
    for (size_t n : lengths) {
        std::string_view message(all.data() + from, n);
        from += n;
        npusim::debug_ring_append(ring.data(), ring.size(), message);
        written += message;
        pos = (pos + n) % ring_size;
        if (pos + 4 > ring_size) {
            written.append(ring_size - pos, '\n');
            pos = 0;
        }
    }

    std::vector<uint8_t> out(ring_size);
    debug_ring_layout layout = find_debug_ring_layout(ring.data(), ring.size());
    size_t len = order_debug_log(ring.data(), ring.size(), layout, out.data());
    if (lengths.empty()) {
        // Never written: no mark, and the ring as read.
        CHECK(!layout.has_mark && len == ring_size && out == ring);
        return 0;
    }
    // The end mark takes four bytes of the ring; every other byte holds the
    // newest text.
    const size_t held = std::min(written.size(), ring_size - 4);
    CHECK(layout.has_mark);
    CHECK(len == held);
    CHECK(written.compare(written.size() - held, held, reinterpret_cast<const char *>(out.data()),
                          len) == 0);
    return 0;
}
