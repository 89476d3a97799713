// SPDX-License-Identifier: GPL-2.0-or-later
// The test firmware image: 1 MiB holding a header the firmware checks
// before it installs anything.
//   0..7    magic "NPUSIMFW"
//   8..11   format 1 (little-endian)
//   12..15  FNV-1a 32 of bytes 16 to the end (little-endian)
//   16..79  version text, NUL-padded, at most 63 bytes
//   80..    payload derived from the version text
#ifndef NPUSIM_IMAGE_H
#define NPUSIM_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace npusim {

constexpr size_t kImageSize = 0x100000;
constexpr size_t kImageVersionMax = 63;

std::vector<uint8_t> make_image(const std::string &version);

// True when `data` is a valid image; its version text goes to `version`.
bool read_image(const uint8_t *data, size_t size, std::string *version);

}  // namespace npusim

#endif
