#include "core/dib_image.h"

#include <cstddef>
#include <cstdlib>

namespace tovik {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::size_t kInfoHeaderBytes = 40;
constexpr std::uint32_t kUncompressed = 0;
// Larger sides are no picture of ours; the bound also keeps the sizes below far from overflow.
constexpr std::int64_t kMaxSide = 4096;

std::uint32_t U16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t U32(std::span<const unsigned char> b, std::size_t at) {
  return U16(b, at) | U16(b, at + 2) << 16;
}

// The bitmap whose info header starts at info; pixels at pixelsAt (0: right after the colour
// table). With mask, the height counts the mask rows too.
std::optional<DibImage> Decode(std::span<const unsigned char> bytes, std::size_t info,
                               std::size_t pixelsAt, bool mask) {
  if (bytes.size() < info + kInfoHeaderBytes) return std::nullopt;
  const std::uint32_t headerBytes = U32(bytes, info);
  const std::int64_t width = static_cast<std::int32_t>(U32(bytes, info + 4));
  std::int64_t height = static_cast<std::int32_t>(U32(bytes, info + 8));
  const std::uint32_t planes = U16(bytes, info + 12);
  const std::uint32_t bits = U16(bytes, info + 14);
  const std::uint32_t compression = U32(bytes, info + 16);
  std::uint32_t colours = U32(bytes, info + 32);
  if (headerBytes < kInfoHeaderBytes || headerBytes > bytes.size() - info || planes != 1 ||
      compression != kUncompressed || width <= 0 || width > kMaxSide || height == 0 ||
      std::llabs(height) > 2 * kMaxSide) {
    return std::nullopt;
  }
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return std::nullopt;
  const bool bottomUp = height > 0;
  height = std::llabs(height);
  if (mask) {
    if (height % 2 != 0) return std::nullopt;
    height /= 2;
  }
  if (height > kMaxSide) return std::nullopt;
  if (bits > 8)
    colours = 0;
  else if (colours == 0 || colours > (1u << bits))
    colours = 1u << bits;

  const std::size_t table = info + headerBytes;
  if (colours * 4 > bytes.size() - table) return std::nullopt;
  if (pixelsAt == 0) pixelsAt = table + colours * 4;
  const std::size_t rowBytes = static_cast<std::size_t>((width * bits + 31) / 32 * 4);
  const std::size_t maskRowBytes = static_cast<std::size_t>((width + 31) / 32 * 4);
  const std::size_t rows = static_cast<std::size_t>(height);
  const std::size_t need = rows * rowBytes + (mask ? rows * maskRowBytes : 0);
  if (pixelsAt > bytes.size() || need > bytes.size() - pixelsAt) return std::nullopt;

  DibImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.argb.resize(rows * static_cast<std::size_t>(width));
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t stored = bottomUp ? rows - 1 - row : row;
    const std::size_t line = pixelsAt + stored * rowBytes;
    const std::size_t maskLine = pixelsAt + rows * rowBytes + stored * maskRowBytes;
    for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
      std::uint32_t pixel;
      if (bits == 24) {
        const std::size_t at = line + x * 3;
        pixel = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16;
      } else {
        const std::size_t bit = x * bits;
        const unsigned shift = 8 - bits - bit % 8;
        std::uint32_t index = (bytes[line + bit / 8] >> shift) & ((1u << bits) - 1);
        if (index >= colours) index = 0;  // as the system draws an index past the table
        pixel = U32(bytes, table + index * 4) & 0xFFFFFFu;
      }
      const bool transparent = mask && (bytes[maskLine + x / 8] >> (7 - x % 8) & 1) != 0;
      image.argb[row * static_cast<std::size_t>(width) + x] =
          transparent ? 0u : pixel | 0xFF000000u;
    }
  }
  return image;
}

}  // namespace

std::optional<DibImage> DecodeDib(std::span<const unsigned char> bytes) {
  if (bytes.size() >= kFileHeaderBytes && bytes[0] == 'B' && bytes[1] == 'M') {
    return Decode(bytes, kFileHeaderBytes, U32(bytes, 10), false);
  }
  return Decode(bytes, 0, 0, false);
}

std::optional<DibImage> DecodeIconFile(std::span<const unsigned char> bytes) {
  constexpr std::size_t kDirectoryBytes = 6;
  constexpr std::size_t kEntryBytes = 16;
  if (bytes.size() < kDirectoryBytes + kEntryBytes || U16(bytes, 0) != 0 || U16(bytes, 2) != 1 ||
      U16(bytes, 4) == 0) {
    return std::nullopt;
  }
  const std::size_t size = U32(bytes, kDirectoryBytes + 8);
  const std::size_t offset = U32(bytes, kDirectoryBytes + 12);
  if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
  return Decode(bytes.subspan(offset, size), 0, 0, true);
}

}  // namespace tovik
