// The picture file reader: each BMP form users have, decoded pixel by pixel, from files the
// imaging library wrote (res/gen/make_test_pictures.py) and from bytes written out here for the
// forms it does not write; and nothing for what is damaged, of another kind, or too large.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/dib_image.h"

namespace tovik {
namespace {

using Bytes = std::vector<unsigned char>;
using Rows = std::vector<std::vector<std::uint32_t>>;  // 0xRRGGBB, from the top

constexpr std::uint32_t kRed = 0xFF0000;
constexpr std::uint32_t kGreen = 0x00FF00;
constexpr std::uint32_t kBlue = 0x0000FF;
constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kBlack = 0x000000;

void Put(Bytes& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The fields of an info header that the cases change.
struct Header {
  std::int32_t width = 1;
  std::int32_t height = 1;
  std::uint32_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t colours = 0;
  std::uint32_t size = 40;
  std::uint32_t planes = 1;
  std::array<std::uint32_t, 4> masks{};  // inside headers of 52 bytes and more
};

constexpr std::uint32_t kRle8 = 1;
constexpr std::uint32_t kRle4 = 2;
constexpr std::uint32_t kBitFields = 3;

Bytes Info(const Header& h) {
  Bytes out;
  Put(out, h.size, 4);
  Put(out, static_cast<std::uint32_t>(h.width), 4);
  Put(out, static_cast<std::uint32_t>(h.height), 4);
  Put(out, h.planes, 2);
  Put(out, h.bits, 2);
  Put(out, h.compression, 4);
  out.insert(out.end(), 12, 0);  // image size, resolution: not read
  Put(out, h.colours, 4);
  Put(out, 0, 4);
  for (const std::uint32_t mask : h.masks) {
    if (out.size() < h.size) Put(out, mask, 4);
  }
  out.resize(std::max<std::size_t>(out.size(), h.size), 0);
  return out;
}

// A core header (12 bytes): 16-bit sides, no compression.
Bytes CoreInfo(std::uint32_t width, std::uint32_t height, std::uint32_t bits) {
  Bytes out;
  Put(out, 12, 4);
  Put(out, width, 2);
  Put(out, height, 2);
  Put(out, 1, 2);
  Put(out, bits, 2);
  return out;
}

// Colour table entries: blue, green, red and a zero byte (three bytes after a core header).
Bytes Table(std::initializer_list<std::uint32_t> colours, int entryBytes = 4) {
  Bytes out;
  for (const std::uint32_t c : colours) Put(out, c, entryBytes);
  return out;
}

// A whole file: the file header, then the rest; the pixels start after it unless told where.
Bytes File(const Bytes& header, const Bytes& table, const Bytes& pixels,
           std::optional<std::uint32_t> pixelsAt = std::nullopt) {
  const auto start = static_cast<std::uint32_t>(14 + header.size() + table.size());
  Bytes out{'B', 'M'};
  Put(out, start + static_cast<std::uint32_t>(pixels.size()), 4);
  Put(out, 0, 4);
  Put(out, pixelsAt.value_or(start), 4);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

Bytes Cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

Bytes ReadFile(const std::string& name) {
  std::ifstream in(std::string(TOVIK_TEST_PICTURES) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Rows Pattern(int width, int height, const std::function<std::uint32_t(int, int)>& pixel) {
  Rows rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) rows[y].push_back(pixel(x, y));
  }
  return rows;
}

std::uint32_t Rgb(int r, int g, int b) {
  return static_cast<std::uint32_t>(r << 16 | g << 8 | b);
}

// What the generator draws (its docstring has the same formulas).
std::uint32_t GeneratedColour(int x, int y) {
  return Rgb(40 * x + 1, 80 * y + 2, 255 - 30 * x - 40 * y);
}

void ExpectPixels(const std::optional<DibImage>& image, const Rows& expected,
                  const std::string& what) {
  ASSERT_TRUE(image) << what;
  ASSERT_EQ(image->height, static_cast<int>(expected.size())) << what;
  ASSERT_EQ(image->width, static_cast<int>(expected[0].size())) << what;
  for (int y = 0; y < image->height; ++y) {
    for (int x = 0; x < image->width; ++x) {
      const std::uint32_t pixel = image->argb[static_cast<std::size_t>(y * image->width + x)];
      EXPECT_EQ(pixel >> 24, 0xFFu) << what << ": opaque at " << x << "," << y;
      EXPECT_EQ(pixel & 0xFFFFFF, expected[y][x]) << what << " at " << x << "," << y;
    }
  }
}

TEST(BmpReaderTest, FilesTheImagingLibraryWrites) {
  const struct {
    const char* file;
    std::function<std::uint32_t(int, int)> pixel;
  } cases[] = {
      {"mono_1bit.bmp", [](int x, int y) { return (x + y) % 2 != 0 ? kWhite : kBlack; }},
      {"grey_8bit.bmp", [](int x, int y) { return (60u * x + 5u * y) * 0x010101u; }},
      // A table of five entries, as its header counts them.
      {"short_table_8bit.bmp",
       [](int x, int y) {
         const int i = (x + 2 * y) % 5;
         return Rgb(i * 50, 255 - i * 50, 7 * i);
       }},
      {"rgb_24bit.bmp", GeneratedColour},
      // Its alpha channel varies across the picture; every pixel shows opaque.
      {"rgba_32bit.bmp", GeneratedColour},
  };
  for (const auto& c : cases) {
    const Bytes file = ReadFile(c.file);
    ASSERT_FALSE(file.empty()) << c.file;
    ExpectPixels(DecodeBmpFile(file), Pattern(5, 3, c.pixel), c.file);
  }
}

TEST(BmpReaderTest, FormsWrittenOutByHand) {
  const Bytes rgb = Table({kRed, kGreen, kBlue});
  const struct {
    const char* what;
    Bytes file;
    Rows expected;
  } cases[] = {
      {"4 bits, a table of three, an index past it shows the first colour",
       File(Info({.width = 3, .height = 2, .bits = 4, .colours = 3}), rgb,
            {0x01, 0x20, 0, 0,    // bottom row: 0 1 2
             0x2F, 0x10, 0, 0}),  // top row: 2 15 1
       {{kBlue, kRed, kGreen}, {kRed, kGreen, kBlue}}},
      {"8-bit table cut where the pixels begin",
       File(Info({.width = 3, .bits = 8}), Table({kRed, kGreen}), {0, 1, 2, 0}),
       {{kRed, kGreen, kRed}}},
      // A run, an absolute run of three (padded) whose last index falls past the row, the row's
      // end, a move over a whole row and one pixel, a run, the bitmap's end. Skipped pixels
      // show the first colour.
      {"RLE8 with every escape",
       File(Info({.width = 4, .height = 3, .bits = 8, .compression = kRle8}),
            Table({kRed, kGreen, kBlue, kWhite}),
            {2, 1, 0, 3, 2, 3, 0, 0, 0, 0, 0, 2, 1, 1, 1, 2, 0, 1}),
       {{kRed, kBlue, kRed, kRed}, {kRed, kRed, kRed, kRed}, {kGreen, kGreen, kBlue, kWhite}}},
      // Runs take their two indices in turn; an absolute run of five nibbles is padded to four
      // bytes, so the last row's run is found after it.
      {"RLE4 runs and a padded absolute run",
       File(Info({.width = 5, .height = 3, .bits = 4, .compression = kRle4}), rgb,
            {5, 0x12, 0, 0, 0, 5, 0x21, 0x02, 0x10, 0, 0, 0, 1, 0x20, 0, 1}),
       {{kBlue, kRed, kRed, kRed, kRed},
        {kBlue, kGreen, kRed, kBlue, kGreen},
        {kGreen, kBlue, kGreen, kBlue, kGreen}}},
      {"RLE8 data that ends without its end mark",
       File(Info({.width = 3, .bits = 8, .compression = kRle8}), rgb, {2, 1}),
       {{kGreen, kGreen, kRed}}},
      {"16 bits uncompressed: 5-5-5 (16 of 31 is 132 of 255), the top bit unused",
       File(Info({.width = 4, .bits = 16}), {}, {0x00, 0x7C, 0xE0, 0x03, 0x21, 0xC0, 0xFF, 0xFF}),
       {{kRed, kGreen, 0x840808, kWhite}}},
      {"16-bit bit fields 5-6-5 after a 40-byte header",
       File(Info({.width = 3, .height = 2, .bits = 16, .compression = kBitFields}),
            Table({0xF800, 0x07E0, 0x001F}),
            {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0, 0,    // bottom
             0x41, 0x08, 0xFF, 0xFF, 0x20, 0x00, 0, 0}),  // top
       {{0x080808, kWhite, 0x000400}, {kRed, kGreen, kBlue}}},
      {"32-bit bit fields, red in the low byte",
       File(Info({.width = 2, .bits = 32, .compression = kBitFields}),
            Table({0x0000FF, 0x00FF00, 0xFF0000}), {0xFF, 0, 0, 0, 0x56, 0x34, 0x12, 0}),
       {{kRed, 0x563412}}},
      {"24 bits top-down (a negative height)",
       File(Info({.width = 1, .height = -2}), {}, {0, 0, 0xFF, 0, 0, 0xFF, 0, 0}),
       {{kRed}, {kGreen}}},
      {"core header: 16-bit sides, a table of three-byte entries",
       File(CoreInfo(2, 1, 8), Table({kRed, kGreen}, 3), {1, 0, 0, 0}),
       {{kGreen, kRed}}},
      {"V4 header with its masks, the alpha one not read",
       File(Info({.width = 1,
                  .bits = 32,
                  .compression = kBitFields,
                  .size = 108,
                  .masks = {0xFF0000, 0x00FF00, 0x0000FF, 0xFF000000}}),
            {}, {0x33, 0x22, 0x11, 0x80}),
       {{0x112233}}},
      {"V5 header, 24 bits",
       File(Info({.width = 1, .size = 124}), {}, {0x33, 0x22, 0x11, 0}),
       {{0x112233}}},
  };
  for (const auto& c : cases) ExpectPixels(DecodeBmpFile(c.file), c.expected, c.what);
}

TEST(BmpReaderTest, ThePixelBoundHoldsBeforeAnythingIsAllocated) {
  // A few bytes of run-length data may claim any size: the bound itself decodes, one row more
  // does not.
  const Bytes end = {0, 1};
  const auto rle = [&](std::int32_t width, std::int32_t height) {
    return File(Info({.width = width, .height = height, .bits = 8, .compression = kRle8}),
                Table({kBlue}), end);
  };
  const std::optional<DibImage> largest = DecodeBmpFile(rle(4096, 4096));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->argb.size(), static_cast<std::size_t>(kMaxDibPixels));
  EXPECT_FALSE(DecodeBmpFile(rle(4096, 4097)));
  EXPECT_FALSE(DecodeBmpFile(rle(static_cast<std::int32_t>(kMaxDibPixels + 1), 1)));
  EXPECT_FALSE(DecodeBmpFile(rle(0x7FFFFFFF, 0x7FFFFFFF)));
}

TEST(BmpReaderTest, NothingForDamagedOrOtherKinds) {
  const Bytes row = {0, 0, 0xFF, 0};
  const auto rgb = [&](const Header& h) { return File(Info(h), {}, row); };
  const auto paletted = [&](const Header& h) { return File(Info(h), Table({kRed}), {0, 0, 0, 0}); };
  Bytes bare = rgb({});
  bare.erase(bare.begin(), bare.begin() + 14);
  const struct {
    const char* what;
    Bytes file;
  } cases[] = {
      {"empty", {}},
      {"the file header alone", Cut(rgb({}), 14)},
      {"a bare bitmap without the file header", bare},
      {"the last row a byte short",
       File(Info({.width = 1, .height = 2}), {}, {0, 0, 0, 0, 0, 0, 0})},
      {"zero width", rgb({.width = 0})},
      {"negative width", rgb({.width = -1})},
      {"zero height", rgb({.height = 0})},
      {"the most negative height", rgb({.height = INT32_MIN})},
      {"two planes", rgb({.planes = 2})},
      {"2 bits", paletted({.bits = 2})},
      {"64 bits", rgb({.bits = 64})},
      {"16 bits in a core header", File(CoreInfo(1, 1, 16), {}, row)},
      {"RLE8 of 4 bits", paletted({.bits = 4, .compression = kRle8})},
      {"RLE4 of 8 bits", paletted({.bits = 8, .compression = kRle4})},
      {"run-length top-down", paletted({.height = -1, .bits = 8, .compression = kRle8})},
      {"bit fields of 24 bits", File(Info({.compression = kBitFields}), Table({1, 2, 4}), row)},
      {"bit fields whose masks are cut off",
       Cut(rgb({.bits = 32, .compression = kBitFields}), 14 + 40 + 8)},
      {"JPEG inside", rgb({.compression = 4})},
      {"PNG inside", rgb({.compression = 5})},
      {"an OS/2 2 header of 64 bytes", rgb({.size = 64})},
      {"a header of 16 bytes", rgb({.size = 16})},
      {"a header larger than the file", Cut(rgb({.size = 124}), 14 + 100)},
      {"pixels said to start inside the header", File(Info({}), {}, row, 14 + 20)},
      {"pixels said to start past the end", File(Info({}), {}, row, 0xFFFFFF00)},
      {"no room for a single colour", File(Info({.bits = 8}), {}, {0, 0, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeBmpFile(c.file)) << c.what;
}

}  // namespace
}  // namespace tovik
