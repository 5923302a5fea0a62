#include "core/icon_images.h"

#include <cstddef>
#include <cstdint>

namespace tovik {
namespace {

constexpr std::size_t kDirectoryHeader = 6;
constexpr std::size_t kDirectoryEntry = 16;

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
