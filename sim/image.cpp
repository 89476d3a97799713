// SPDX-License-Identifier: GPL-2.0-or-later
#include "image.h"

#include <cstring>

namespace npusim {

namespace {

// read_image compares the first 8 bytes of a candidate image against these.
const char kMagic[8] = {'N', 'P', 'U', 'S', 'I', 'M', 'F', 'W'};
constexpr size_t kVersionAt = 16, kPayloadAt = 80;

// FNV-1a over n bytes: each byte is XORed into the hash, which is then multiplied by the FNV
// prime, wrapping modulo 2^32.
uint32_t fnv1a(const uint8_t *p, size_t n, uint32_t h = 2166136261u) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The top byte is widened to uint32_t before its 24-bit shift, so the shift never runs into the
// int sign bit.
uint32_t get_le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

std::vector<uint8_t> make_image(const std::string &version) {
    std::vector<uint8_t> img(kImageSize, 0);
    memcpy(img.data(), kMagic, sizeof kMagic);
    put_le32(&img[8], 1);
    // Truncating to 63 bytes leaves byte 79 zero, so the NUL that read_image looks for is always
    // there.
    memcpy(&img[kVersionAt], version.data(), std::min(version.size(), kImageVersionMax));
    // The xorshift generator is seeded from the version's hash. OR-ing in 1 keeps the seed
    // nonzero, since a zero state would stay zero.
    uint32_t x = fnv1a(reinterpret_cast<const uint8_t *>(version.data()), version.size()) | 1;
    for (size_t i = kPayloadAt; i < kImageSize; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        img[i] = static_cast<uint8_t>(x);
    }
    // The checksum is written last so that it covers both the version text and the payload.
    put_le32(&img[12], fnv1a(&img[16], kImageSize - 16));
    return img;
}

bool read_image(const uint8_t *data, size_t size, std::string *version) {
    if (size != kImageSize || memcmp(data, kMagic, sizeof kMagic) != 0 || get_le32(data + 8) != 1) return false;
    const uint8_t *v = data + kVersionAt;
    // This searches bytes 16 to 79 for the terminator. Having no NUL there, or a NUL at the first
    // byte (an empty version), makes the image invalid.
    const void *nul = memchr(v, 0, kImageVersionMax + 1);
    if (!nul || nul == v) return false;
    if (get_le32(data + 12) != fnv1a(data + 16, kImageSize - 16)) return false;
    *version = std::string(reinterpret_cast<const char *>(v), static_cast<const uint8_t *>(nul) - v);
    return true;
}

}  // namespace npusim
