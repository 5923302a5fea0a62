// Decoding of device-independent bitmaps without an image library: the user's picture files,
// the program's own pictures (as files or as resource sections keep them) and the icon's bitmap.
// Standard C++ only, so that every byte of a picture file is read by code the fuzzer sees.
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

// The most pixels a decoded bitmap may have: 4096 x 4096, 64 MiB of decoded pixels. A header
// can claim any size in a few bytes (a run-length bitmap needs no bytes per pixel), so a larger
// one is refused before anything is allocated.
inline constexpr std::int64_t kMaxDibPixels = std::int64_t{4096} * 4096;

// A BMP file ("BM" and its 14-byte file header), with one of these headers:
//   core header (12 bytes)                      1, 4, 8 or 24 bits, uncompressed
//   info header (40), and its versions of 52, 56, 108 (V4) and 124 (V5) bytes:
//     uncompressed                              1, 4, 8, 16 (5-5-5), 24 or 32 bits
//     run-length (RLE8, RLE4)                   8 or 4 bits, rows bottom-up
//     bit fields                                16 or 32 bits; the masks after a 40-byte
//                                               header, or inside a longer one
// Rows are stored bottom-up, or top-down when the height is negative. The colour table may be
// shorter than the depth allows (as the header counts it, or cut where the pixels begin); an
// index past it shows the table's first colour, as do the pixels a run-length bitmap skips.
// Every pixel comes out opaque: an alpha channel or mask is not read.
// Nothing for every other kind (OS/2 2 headers, JPEG or PNG inside, 2 or 64 bits), for more
// than kMaxDibPixels pixels, and for a file whose headers, colour table or pixel rows are not
// all inside its bytes (run-length data may end early: what it did not reach stays as skipped).
std::optional<DibImage> DecodeBmpFile(std::span<const unsigned char> bytes);

// The same for a BMP file or a bare bitmap as resource sections keep it (its info header first,
// then the colour table or masks, then the pixels).
std::optional<DibImage> DecodeDib(std::span<const unsigned char> bytes);

// The first image of an icon file when it is such a bitmap, uncompressed, of twice its height
// with the mask after the colours: the mask's set bits are transparent. Nothing for a PNG image
// inside.
std::optional<DibImage> DecodeIconFile(std::span<const unsigned char> bytes);

}  // namespace tovik
