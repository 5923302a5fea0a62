// The tray's icons: each state's file lists every size a tray asks for, each image a PNG of
// that size, and the image picked for a size is the smallest that covers it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/icon_images.h"
#include "res/embedded.h"
#include "res/resource.h"

namespace tovik {
namespace {

std::uint32_t Be32(std::span<const unsigned char> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

TEST(TrayIcons, EveryTraySizeAsAPngOfThatSize) {
  for (const int state : {IDB_GOTMAIL, IDB_NOMAIL}) {
    SCOPED_TRACE(state);
    const auto file = FindEmbeddedResource(ResourceKind::trayIcon, state);
    const auto images = IconFileImages(file);
    ASSERT_TRUE(images);
    std::vector<int> sides;
    for (const IconFileImage& image : *images) {
      EXPECT_EQ(image.width, image.height);
      ASSERT_GE(image.bytes.size(), 24u);
      EXPECT_EQ(Be32(image.bytes, 0), 0x89504E47u) << "a PNG";
      EXPECT_EQ(static_cast<int>(Be32(image.bytes, 16)), image.width) << "IHDR width";
      EXPECT_EQ(static_cast<int>(Be32(image.bytes, 20)), image.height) << "IHDR height";
      sides.push_back(image.width);
    }
    EXPECT_EQ(sides, (std::vector<int>{16, 20, 22, 24, 32, 40, 48, 64}));
  }
}

TEST(TrayIcons, TheSmallestImageThatCoversTheSize) {
  const auto file = FindEmbeddedResource(ResourceKind::trayIcon, IDB_GOTMAIL);
  const struct {
    int wanted;
    int picked;
  } kCases[] = {{1, 16},  {16, 16}, {17, 20}, {21, 22}, {30, 32},
                {40, 40}, {41, 48}, {64, 64}, {65, 64}, {512, 64}};
  for (const auto& c : kCases) {
    const auto image = BestIconImage(file, c.wanted);
    ASSERT_TRUE(image) << c.wanted;
    EXPECT_EQ(image->width, c.picked) << c.wanted;
  }
}

TEST(TrayIcons, ADirectoryThatDoesNotFitIsRefused) {
  const auto file = FindEmbeddedResource(ResourceKind::trayIcon, IDB_NOMAIL);
  std::vector<unsigned char> bytes(file.begin(), file.end());
  EXPECT_FALSE(IconFileImages(std::span(bytes).first(5)));           // no header
  EXPECT_FALSE(IconFileImages(std::span(bytes).first(6 + 16 * 3)));  // entries beyond the end
  std::vector<unsigned char> far = bytes;
  far[6 + 12 + 3] = 0x7F;  // the first image's offset far beyond the file
  EXPECT_FALSE(IconFileImages(far));
  std::vector<unsigned char> cursor = bytes;
  cursor[2] = 2;  // a cursor file, not an icon
  EXPECT_FALSE(IconFileImages(cursor));
  const std::vector<unsigned char> none = {0, 0, 1, 0, 0, 0};
  EXPECT_TRUE(IconFileImages(none));
  EXPECT_FALSE(BestIconImage(none, 16));
}

}  // namespace
}  // namespace tovik
