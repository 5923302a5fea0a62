#include "core/icon_images.h"

#include <cstddef>
#include <cstdint>

namespace tovik {
namespace {

constexpr std::size_t kDirectoryHeader = 6;
constexpr std::size_t kDirectoryEntry = 16;
constexpr std::size_t kInfoHeaderBytes = 40;
constexpr std::int64_t kMaxSide = 256;

std::uint32_t U16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8);
}
std::uint32_t U32(std::span<const unsigned char> b, std::size_t at) {
  return U16(b, at) | U16(b, at + 2) << 16;
}

}  // namespace

std::optional<std::vector<IconFileImage>> IconFileImages(std::span<const unsigned char> bytes) {
  if (bytes.size() < kDirectoryHeader || U16(bytes, 0) != 0 || U16(bytes, 2) != 1) {
    return std::nullopt;
  }
  const std::size_t count = U16(bytes, 4);
  if (count * kDirectoryEntry > bytes.size() - kDirectoryHeader) return std::nullopt;
  std::vector<IconFileImage> images;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kDirectoryHeader + i * kDirectoryEntry;
    const std::size_t size = U32(bytes, entry + 8);
    const std::size_t offset = U32(bytes, entry + 12);
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    IconFileImage image;
    image.width = bytes[entry] == 0 ? 256 : bytes[entry];
    image.height = bytes[entry + 1] == 0 ? 256 : bytes[entry + 1];
    image.bytes = bytes.subspan(offset, size);
    images.push_back(image);
  }
  return images;
}

std::optional<DibImage> DecodeIconImage32(std::span<const unsigned char> image) {
  if (image.size() < kInfoHeaderBytes) return std::nullopt;
  const std::uint32_t headerBytes = U32(image, 0);
  const std::int64_t width = static_cast<std::int32_t>(U32(image, 4));
  const std::int64_t doubleHeight = static_cast<std::int32_t>(U32(image, 8));
  if (headerBytes < kInfoHeaderBytes || headerBytes > image.size() || U16(image, 12) != 1 ||
      U16(image, 14) != 32 || U32(image, 16) != 0 || width <= 0 || width > kMaxSide ||
      doubleHeight <= 0 || doubleHeight % 2 != 0 || doubleHeight / 2 > kMaxSide) {
    return std::nullopt;
  }
  const std::int64_t height = doubleHeight / 2;
  const std::size_t pixelBytes = static_cast<std::size_t>(width * height * 4);
  if (pixelBytes > image.size() - headerBytes) return std::nullopt;
  DibImage decoded;
  decoded.width = static_cast<int>(width);
  decoded.height = static_cast<int>(height);
  decoded.argb.resize(static_cast<std::size_t>(width * height));
  for (std::int64_t row = 0; row < height; ++row) {
    const std::size_t from = headerBytes + static_cast<std::size_t>((height - 1 - row) * width * 4);
    for (std::int64_t x = 0; x < width; ++x) {
      const std::size_t at = from + static_cast<std::size_t>(x * 4);
      decoded.argb[static_cast<std::size_t>(row * width + x)] = U32(image, at);  // B G R A
    }
  }
  return decoded;
}

std::optional<IconFileImage> BestIconImage(std::span<const unsigned char> bytes, int size) {
  const auto images = IconFileImages(bytes);
  if (!images || images->empty()) return std::nullopt;
  const IconFileImage* best = nullptr;
  for (const IconFileImage& image : *images) {
    if (image.width >= size && (best == nullptr || best->width < size || image.width < best->width))
      best = &image;
    else if (image.width < size &&
             (best == nullptr || (best->width < size && image.width > best->width)))
      best = &image;
  }
  return *best;
}

}  // namespace tovik
