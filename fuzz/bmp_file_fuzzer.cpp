// The reader of the user's picture files over any bytes: it gives a picture or none, never reads
// outside what it was given, never decodes more than its pixel bound, and a picture it gives has
// one opaque pixel for each of its width times height.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "core/dib_image.h"

namespace {

// A few bytes of run-length data can claim the largest picture, whose pixels take some 10 ms to
// fill; were every such input decoded, they would take most of the fuzzing time. Claims above
// this are decoded for one input in 16 (picked by the bytes, so a crash replays).
constexpr std::uint64_t kLargePixels = 256 * 1024;

// The pixels the header claims, read as an info or a core header would be; a guess that only
// picks which inputs are decoded.
std::uint64_t ClaimedPixels(std::span<const unsigned char> b) {
  if (b.size() < 26) return 0;
  const auto u16 = [&](std::size_t at) {
    return std::uint64_t{b[at]} | std::uint64_t{b[at + 1]} << 8;
  };
  const auto side = [&](std::size_t at) {
    const auto value = static_cast<std::int32_t>(u16(at) | u16(at + 2) << 16);
    return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                     : static_cast<std::uint64_t>(value);
  };
  if (u16(14) == 12) return u16(18) * u16(20);
  return side(18) * side(22);
}

bool DecodedThisTime(std::span<const unsigned char> bytes) {
  if (ClaimedPixels(bytes) <= kLargePixels) return true;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (const unsigned char b : bytes) hash = (hash ^ b) * 16777619u;
  return hash % 16 == 0;
}

void RequireSane(const std::optional<tovik::DibImage>& image) {
  if (!image) return;
  if (image->width <= 0 || image->height <= 0) std::abort();
  const auto pixels = static_cast<std::int64_t>(image->width) * image->height;
  if (pixels > tovik::kMaxDibPixels) std::abort();
  if (image->argb.size() != static_cast<std::size_t>(pixels)) std::abort();
  // Some 65536 pixels spread over the picture, the last one among them.
  const std::size_t step = image->argb.size() / 65536 + 1;
  for (std::size_t i = (image->argb.size() - 1) % step; i < image->argb.size(); i += step) {
    if ((image->argb[i] >> 24) != 0xFF) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> bytes(data, size);
  if (DecodedThisTime(bytes)) RequireSane(tovik::DecodeBmpFile(bytes));
  return 0;
}
