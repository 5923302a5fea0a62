// Decoding of the uncompressed device-independent bitmaps that the program's own pictures and
// icon are made of, without an image library: a bitmap file, a bare bitmap as resource sections
// keep it, or an icon file's bitmap with its transparency mask. Anything else is left to others.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovik {

struct DibImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> argb;  // rows from the top, 0xAARRGGBB
};

// A bitmap file ("BM" header) or a bare bitmap (its info header first): 1, 4, 8 bits with a
// colour table, or 24 bits, uncompressed; every pixel opaque. Nothing for any other kind, and
// for one whose header, colour table or pixel rows do not fit in bytes.
std::optional<DibImage> DecodeDib(std::span<const unsigned char> bytes);

// The first image of an icon file when it is such a bitmap (of twice its height, the mask
// after the colours): the mask's set bits are transparent. Nothing for a PNG image inside.
std::optional<DibImage> DecodeIconFile(std::span<const unsigned char> bytes);

}  // namespace tovik
