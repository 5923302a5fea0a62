#include "core/dib_image.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>

namespace tovik {
namespace {

constexpr std::size_t kFileHeaderBytes = 14;
constexpr std::uint32_t kCoreHeaderBytes = 12;
constexpr std::uint32_t kInfoHeaderBytes = 40;
constexpr std::size_t kMaskBytes = 12;  // the three masks after a 40-byte header
constexpr std::uint32_t kOpaque = 0xFF000000u;

enum Compression : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3 };

std::uint32_t U16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t U32(std::span<const unsigned char> b, std::size_t at) {
  return U16(b, at) | U16(b, at + 2) << 16;
}

bool IsInfoHeaderSize(std::uint32_t bytes) {
  return bytes == kInfoHeaderBytes || bytes == 52 || bytes == 56 || bytes == 108 || bytes == 124;
}

// One colour of a 16- or 32-bit pixel: the bits of its mask, scaled to 0..255.
class Channel {
 public:
  explicit Channel(std::uint32_t mask)
      : mask_(mask),
        shift_(mask == 0 ? 0 : static_cast<unsigned>(std::countr_zero(mask))),
        max_(mask >> shift_) {}
  std::uint32_t Of(std::uint32_t pixel) const {
    if (max_ == 0) return 0;
    // The pixel's bits are a subset of the mask's, so value <= max_ also for a mask with gaps.
    const std::uint64_t value = (pixel & mask_) >> shift_;
    return static_cast<std::uint32_t>((value * 255 + max_ / 2) / max_);
  }

 private:
  std::uint32_t mask_;
  unsigned shift_;
  std::uint32_t max_;
};

struct Layout {
  std::size_t width = 0;
  std::size_t height = 0;  // of the colours, without an icon's mask
  bool bottomUp = true;
  unsigned bits = 0;
  std::uint32_t compression = kRgb;
  // 0x00RRGGBB; the entries past the table hold its first colour.
  std::array<std::uint32_t, 256> palette{};
  std::array<std::uint32_t, 3> masks{};  // red, green, blue of 16 and 32 bits
  std::size_t pixelsAt = 0;
};

bool DepthFits(std::uint32_t compression, unsigned bits, bool core) {
  switch (compression) {
    case kRgb:
      return bits == 1 || bits == 4 || bits == 8 || bits == 24 ||
             (!core && (bits == 16 || bits == 32));
    case kRle8:
      return bits == 8;
    case kRle4:
      return bits == 4;
    case kBitFields:
      return bits == 16 || bits == 32;
    default:
      return false;
  }
}

// The shape of the bitmap whose header starts at info. Its pixels start at pixelsAt, as a file
// header says, or right after the colour table or masks without one. With mask, the height
// counts the mask's rows too.
std::optional<Layout> ReadLayout(std::span<const unsigned char> bytes, std::size_t info,
                                 std::optional<std::size_t> pixelsAt, bool mask) {
  if (info > bytes.size() || bytes.size() - info < 4) return std::nullopt;
  const std::uint32_t headerBytes = U32(bytes, info);
  const bool core = headerBytes == kCoreHeaderBytes;
  if ((!core && !IsInfoHeaderSize(headerBytes)) || headerBytes > bytes.size() - info) {
    return std::nullopt;
  }
  Layout layout;
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::uint32_t planes = 0;
  std::uint32_t declaredColours = 0;
  if (core) {
    width = U16(bytes, info + 4);
    height = U16(bytes, info + 6);
    planes = U16(bytes, info + 8);
    layout.bits = U16(bytes, info + 10);
  } else {
    width = static_cast<std::int32_t>(U32(bytes, info + 4));
    height = static_cast<std::int32_t>(U32(bytes, info + 8));
    planes = U16(bytes, info + 12);
    layout.bits = U16(bytes, info + 14);
    layout.compression = U32(bytes, info + 16);
    declaredColours = U32(bytes, info + 32);
  }
  if (planes != 1 || width <= 0 || height == 0) return std::nullopt;
  layout.bottomUp = height > 0;
  height = layout.bottomUp ? height : -height;
  if (mask) {
    if (height % 2 != 0) return std::nullopt;
    height /= 2;
  }
  // Both sides are below 2^32: compared by division, never multiplied before the bound.
  if (width > kMaxDibPixels / height) return std::nullopt;
  layout.width = static_cast<std::size_t>(width);
  layout.height = static_cast<std::size_t>(height);
  if (!DepthFits(layout.compression, layout.bits, core)) return std::nullopt;
  const bool runLength = layout.compression == kRle8 || layout.compression == kRle4;
  // Run-length rows have no fixed place to start a top-down bitmap from, nor room for a mask.
  if (runLength && (!layout.bottomUp || mask)) return std::nullopt;

  std::size_t table = info + headerBytes;
  if (layout.compression == kBitFields) {
    if (headerBytes == kInfoHeaderBytes) {
      if (bytes.size() - table < kMaskBytes) return std::nullopt;
      table += kMaskBytes;
    }
    const std::size_t at = info + kInfoHeaderBytes;
    layout.masks = {U32(bytes, at), U32(bytes, at + 4), U32(bytes, at + 8)};
  } else if (layout.bits == 16) {
    layout.masks = {0x7C00, 0x03E0, 0x001F};
  } else if (layout.bits == 32) {
    layout.masks = {0xFF0000, 0x00FF00, 0x0000FF};
  }

  const std::size_t entryBytes = core ? 3 : 4;
  std::size_t colours = 0;
  if (layout.bits <= 8) {
    const std::size_t full = std::size_t{1} << layout.bits;
    colours = declaredColours == 0 || declaredColours > full ? full : declaredColours;
  }
  if (pixelsAt) {
    if (*pixelsAt < table || *pixelsAt > bytes.size()) return std::nullopt;
    colours = std::min(colours, (*pixelsAt - table) / entryBytes);
    layout.pixelsAt = *pixelsAt;
  } else {
    if (colours * entryBytes > bytes.size() - table) return std::nullopt;
    layout.pixelsAt = table + colours * entryBytes;
  }
  if (layout.bits <= 8 && colours == 0) return std::nullopt;
  for (std::size_t i = 0; i < colours; ++i) {
    const std::size_t at = table + i * entryBytes;
    layout.palette[i] = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16;
  }
  std::fill(layout.palette.begin() + static_cast<std::ptrdiff_t>(colours), layout.palette.end(),
            layout.palette[0]);
  return layout;
}

// Rows of whole bytes, each padded to four; with mask, the mask's rows (one bit a pixel) follow.
std::optional<DibImage> DecodeRows(std::span<const unsigned char> bytes, const Layout& layout,
                                   bool mask) {
  const std::size_t width = layout.width;
  const std::size_t rows = layout.height;
  // width <= 2^24 pixels of at most 32 bits: no overflow below.
  const std::size_t rowBytes = (width * layout.bits + 31) / 32 * 4;
  const std::size_t maskRowBytes = mask ? (width + 31) / 32 * 4 : 0;
  if (rows > (bytes.size() - layout.pixelsAt) / (rowBytes + maskRowBytes)) return std::nullopt;

  const Channel red(layout.masks[0]);
  const Channel green(layout.masks[1]);
  const Channel blue(layout.masks[2]);
  DibImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(rows);
  image.argb.resize(rows * width);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t stored = layout.bottomUp ? rows - 1 - row : row;
    const std::size_t line = layout.pixelsAt + stored * rowBytes;
    const std::size_t maskLine = layout.pixelsAt + rows * rowBytes + stored * maskRowBytes;
    std::uint32_t* out = image.argb.data() + row * width;
    for (std::size_t x = 0; x < width; ++x) {
      std::uint32_t pixel;
      switch (layout.bits) {
        case 24: {
          const std::size_t at = line + x * 3;
          pixel = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16;
          break;
        }
        case 16:
        case 32: {
          const std::uint32_t value =
              layout.bits == 16 ? U16(bytes, line + x * 2) : U32(bytes, line + x * 4);
          pixel = red.Of(value) << 16 | green.Of(value) << 8 | blue.Of(value);
          break;
        }
        default: {
          const std::size_t bit = x * layout.bits;
          const unsigned shift = 8 - layout.bits - bit % 8;
          pixel = layout.palette[(bytes[line + bit / 8] >> shift) & ((1u << layout.bits) - 1)];
        }
      }
      const bool transparent = mask && (bytes[maskLine + x / 8] >> (7 - x % 8) & 1) != 0;
      out[x] = transparent ? 0u : pixel | kOpaque;
    }
  }
  return image;
}

// Run-length data: pairs of a count and a colour index (RLE4: two indices, taken in turn), or
// of 0 and an escape: 0 ends a row, 1 the bitmap, 2 moves right and up by the next two bytes,
// 3..255 that many indices as they are, padded to 16 bits. Every pair takes two bytes or more,
// so the loop ends with the data; what falls outside the bitmap is dropped.
DibImage DecodeRunLength(std::span<const unsigned char> bytes, const Layout& layout) {
  const std::size_t width = layout.width;
  const std::size_t height = layout.height;
  const bool four = layout.compression == kRle4;
  DibImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.argb.assign(width * height, layout.palette[0] | kOpaque);
  std::size_t x = 0;
  std::size_t y = 0;  // stored row, from the bottom
  auto put = [&](unsigned index) {
    if (x < width) image.argb[(height - 1 - y) * width + x] = layout.palette[index] | kOpaque;
    ++x;
  };
  const std::size_t end = bytes.size();
  std::size_t at = layout.pixelsAt;
  while (y < height && end - at >= 2) {
    const unsigned count = bytes[at];
    const unsigned value = bytes[at + 1];
    at += 2;
    if (count > 0) {
      for (unsigned i = 0; i < count && x < width; ++i) {
        put(four ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value);
      }
    } else if (value == 0) {
      x = 0;
      ++y;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (end - at < 2) break;
      x += bytes[at];
      y += bytes[at + 1];
      at += 2;
    } else {
      const std::size_t used = four ? (value + 1) / 2 : value;
      if (end - at < used) break;
      for (unsigned i = 0; i < value && x < width; ++i) {
        const unsigned byte = bytes[at + (four ? i / 2 : i)];
        put(four ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte);
      }
      at += std::min(end - at, used + used % 2);
    }
  }
  return image;
}

std::optional<DibImage> Decode(std::span<const unsigned char> bytes, std::size_t info,
                               std::optional<std::size_t> pixelsAt, bool mask) {
  const std::optional<Layout> layout = ReadLayout(bytes, info, pixelsAt, mask);
  if (!layout) return std::nullopt;
  if (layout->compression == kRle8 || layout->compression == kRle4) {
    return DecodeRunLength(bytes, *layout);
  }
  return DecodeRows(bytes, *layout, mask);
}

}  // namespace

std::optional<DibImage> DecodeBmpFile(std::span<const unsigned char> bytes) {
  if (bytes.size() < kFileHeaderBytes || bytes[0] != 'B' || bytes[1] != 'M') return std::nullopt;
  return Decode(bytes, kFileHeaderBytes, U32(bytes, 10), false);
}

std::optional<DibImage> DecodeDib(std::span<const unsigned char> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') return DecodeBmpFile(bytes);
  return Decode(bytes, 0, std::nullopt, false);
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
  return Decode(bytes.subspan(offset, size), 0, std::nullopt, true);
}

}  // namespace tovik
