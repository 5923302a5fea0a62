// The built-in pictures, sound and icon have the formats the program's loaders expect.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

#include "res/embedded.h"
#include "res/resource.h"

namespace tovik {
namespace {

using Bytes = std::span<const unsigned char>;

std::uint32_t Le16(Bytes b, std::size_t at) {
  return b[at] | b[at + 1] << 8;
}
std::uint32_t Le32(Bytes b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}
std::int32_t LeSigned32(Bytes b, std::size_t at) {
  return static_cast<std::int32_t>(Le32(b, at));
}
std::uint32_t Be32(Bytes b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}
std::string_view Tag(Bytes b, std::size_t at, std::size_t n = 4) {
  return {reinterpret_cast<const char*>(b.data() + at), n};
}

constexpr unsigned kGround = 0x99BBFF;
constexpr int kPictureSize = 56;

struct PictureCase {
  const char* name;
  int id;
  unsigned glyph;
};

// Test names and failure messages show the case by name.
void PrintTo(const PictureCase& c, std::ostream* os) {
  *os << c.name;
}

class BuiltinPicture : public testing::TestWithParam<PictureCase> {};

TEST_P(BuiltinPicture, Is56By56Uncompressed24BitBottomUpWithGlyphAndShadow) {
  const PictureCase& c = GetParam();
  Bytes bmp = FindEmbeddedResource(ResourceKind::bitmap, c.id);
  constexpr std::size_t kStride = kPictureSize * 3;  // 168: no row padding needed
  constexpr std::size_t kHeaders = 14 + 40;
  ASSERT_EQ(bmp.size(), kHeaders + kStride * kPictureSize);
  EXPECT_EQ(Tag(bmp, 0, 2), "BM");
  EXPECT_EQ(Le32(bmp, 2), bmp.size());
  EXPECT_EQ(Le32(bmp, 10), kHeaders);  // pixels right after the headers: no palette
  EXPECT_EQ(Le32(bmp, 14), 40u);
  EXPECT_EQ(LeSigned32(bmp, 18), kPictureSize);
  EXPECT_EQ(LeSigned32(bmp, 22), kPictureSize);  // positive: bottom-up
  EXPECT_EQ(Le16(bmp, 26), 1u);
  EXPECT_EQ(Le16(bmp, 28), 24u);
  EXPECT_EQ(Le32(bmp, 30), 0u);  // BI_RGB

  auto pixel = [&](int x, int y) {  // y from the top
    std::size_t at = kHeaders + (kPictureSize - 1 - y) * kStride + x * 3;
    return unsigned{bmp[at + 2]} << 16 | bmp[at + 1] << 8 | bmp[at];
  };
  int glyph = 0, shadow = 0;
  for (int y = 0; y < kPictureSize; ++y) {
    for (int x = 0; x < kPictureSize; ++x) {
      unsigned p = pixel(x, y);
      if (p == c.glyph) ++glyph;
      int lightness = (p >> 16) + (p >> 8 & 0xFF) + (p & 0xFF);
      if (lightness < 0x99 + 0xBB + 0xFF - 150) ++shadow;
      // The outermost ring is flat ground: glyph and shadow keep clear of the edges.
      if (x == 0 || y == 0 || x == kPictureSize - 1 || y == kPictureSize - 1) {
        EXPECT_EQ(p, kGround) << c.name << " at " << x << "," << y;
      }
    }
  }
  constexpr int kPixels = kPictureSize * kPictureSize;
  EXPECT_GT(glyph, kPixels / 10) << c.name;
  EXPECT_GT(shadow, kPixels / 50) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Resources, BuiltinPicture,
                         testing::Values(PictureCase{"gotmail", IDB_GOTMAIL, 0xFC9551},
                                         PictureCase{"nomail", IDB_NOMAIL, 0xFFD0B6}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bark's sample data, after checking the format chunk; empty on a format fault.
std::vector<unsigned char> BarkSamples() {
  Bytes wav = FindEmbeddedResource(ResourceKind::wave, IDR_BARK);
  if (wav.size() < 12 || Tag(wav, 0) != "RIFF" || Tag(wav, 8) != "WAVE") return {};
  if (Le32(wav, 4) != wav.size() - 8) return {};
  bool formatSeen = false;
  // Walk the chunks, each padded to an even length.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    std::uint32_t size = Le32(wav, at + 4);
    if (size > wav.size() - at - 8) return {};
    if (Tag(wav, at) == "fmt ") {
      EXPECT_GE(size, 16u);
      EXPECT_EQ(Le16(wav, at + 8), 1u) << "PCM";
      EXPECT_EQ(Le16(wav, at + 10), 1u) << "channels";
      EXPECT_EQ(Le32(wav, at + 12), 8000u) << "samples per second";
      EXPECT_EQ(Le32(wav, at + 16), 8000u) << "bytes per second";
      EXPECT_EQ(Le16(wav, at + 20), 1u) << "block align";
      EXPECT_EQ(Le16(wav, at + 22), 8u) << "bits per sample";
      formatSeen = true;
    } else if (Tag(wav, at) == "data") {
      EXPECT_TRUE(formatSeen) << "format chunk before the data";
      return {wav.begin() + at + 8, wav.begin() + at + 8 + size};
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

TEST(BuiltinBark, IsPcmMono8000Hz8BitWithExactDataLength) {
  EXPECT_EQ(BarkSamples().size(), 56540u);
}

// Barks, not one long tone and not silence: loud bursts of bark length between silences.
TEST(BuiltinBark, IsARunOfShortBurstsBetweenSilences) {
  std::vector<unsigned char> samples = BarkSamples();
  ASSERT_FALSE(samples.empty());
  constexpr std::size_t kWindow = 80;  // 10 ms
  std::vector<bool> loud;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    int peak = 0;
    for (std::size_t i = at; i < at + kWindow; ++i)
      peak = std::max(peak, std::abs(samples[i] - 128));
    loud.push_back(peak > 16);
  }
  // Bursts: loud windows; a quiet stretch of 50 ms or more separates two of them.
  std::vector<std::size_t> burstLengths;  // in windows
  std::size_t first = 0, last = 0, quiet = 0;
  bool inBurst = false;
  for (std::size_t w = 0; w <= loud.size(); ++w) {
    bool isLoud = w < loud.size() && loud[w];
    if (isLoud) {
      if (!inBurst) first = w;
      inBurst = true;
      last = w;
      quiet = 0;
    } else if (inBurst && (++quiet >= 5 || w == loud.size())) {
      burstLengths.push_back(last - first + 1);
      inBurst = false;
    }
  }
  ASSERT_GE(burstLengths.size(), 4u);
  for (std::size_t length : burstLengths) {
    EXPECT_GE(length, 5u) << "a burst of at least 50 ms";
    EXPECT_LE(length, 40u) << "a burst of at most 400 ms";
  }
}

TEST(BuiltinIcon, IsOne32By32PalettedImageOfBlackOnTransparent) {
  Bytes ico = FindEmbeddedResource(ResourceKind::icon, IDR_MAINFRAME);
  ASSERT_GE(ico.size(), 6u + 16u);
  EXPECT_EQ(Le16(ico, 0), 0u);
  EXPECT_EQ(Le16(ico, 2), 1u) << "icon";
  ASSERT_EQ(Le16(ico, 4), 1u) << "one image";
  EXPECT_EQ(ico[6], 32u);
  EXPECT_EQ(ico[7], 32u);
  EXPECT_EQ(ico[8], 0u) << "256 colours";
  EXPECT_EQ(Le16(ico, 10), 1u);
  EXPECT_EQ(Le16(ico, 12), 8u);
  std::uint32_t size = Le32(ico, 14), offset = Le32(ico, 18);
  ASSERT_EQ(std::size_t{offset} + size, ico.size());

  Bytes image = ico.subspan(offset);
  constexpr std::size_t kPalette = 40, kXor = kPalette + 256 * 4, kAnd = kXor + 32 * 32;
  ASSERT_EQ(image.size(), kAnd + 32 * 4);
  EXPECT_EQ(Le32(image, 0), 40u);
  EXPECT_EQ(LeSigned32(image, 4), 32);
  EXPECT_EQ(LeSigned32(image, 8), 64) << "colour bits and mask";
  EXPECT_EQ(Le16(image, 12), 1u);
  EXPECT_EQ(Le16(image, 14), 8u);
  EXPECT_EQ(Le32(image, 16), 0u);
  std::uint32_t colours = Le32(image, 32);
  EXPECT_TRUE(colours == 0 || colours == 256);

  int opaque = 0;
  for (int row = 0; row < 32; ++row) {  // bottom-up; the corners are what matter here
    std::uint32_t mask = Be32(image, kAnd + row * 4);
    for (int x = 0; x < 32; ++x) {
      unsigned index = image[kXor + row * 32 + x];
      std::uint32_t colour = Le32(image, kPalette + index * 4) & 0xFFFFFF;
      bool transparent = mask >> (31 - x) & 1;
      // Opaque pixels are the black glyph; masked ones must be black too, or they would
      // invert the screen behind them instead of letting it through.
      EXPECT_EQ(colour, 0u) << x << "," << 31 - row;
      if (!transparent) ++opaque;
      if ((x == 0 || x == 31) && (row == 0 || row == 31)) {
        EXPECT_TRUE(transparent);
      }
    }
  }
  EXPECT_GT(opaque, 32 * 32 / 10);
  EXPECT_LT(opaque, 32 * 32 / 2);
}

TEST(BuiltinIcon, HasA32By32RgbaPngForm) {
  Bytes png = FindEmbeddedResource(ResourceKind::iconPng, IDR_MAINFRAME);
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(Tag(png, 0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(Tag(png, 12), "IHDR");
  EXPECT_EQ(Be32(png, 16), 32u);
  EXPECT_EQ(Be32(png, 20), 32u);
  EXPECT_EQ(png[24], 8u) << "bit depth";
  EXPECT_EQ(png[25], 6u) << "RGBA";
}

TEST(EmbeddedResource, IsEmptyForAKindOrNumberItDoesNotHave) {
  struct Case {
    ResourceKind kind;
    int id;
  };
  for (Case c : {Case{ResourceKind::bitmap, IDR_BARK}, Case{ResourceKind::wave, IDB_GOTMAIL},
                 Case{ResourceKind::icon, IDB_NOMAIL}, Case{ResourceKind::bitmap, 0},
                 Case{ResourceKind::iconPng, -1}}) {
    EXPECT_TRUE(FindEmbeddedResource(c.kind, c.id).empty()) << c.id;
  }
}

}  // namespace
}  // namespace tovik
