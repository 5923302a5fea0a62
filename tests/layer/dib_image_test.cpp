// The program's own decoding of its pictures and icon, held against the toolkit's readers: the
// same pixels for what the toolkit writes and for the built-in resources, nothing for damage.
#include "core/dib_image.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <span>

#include "res/embedded.h"
#include "res/resource.h"

namespace tovik {
namespace {

std::span<const unsigned char> Bytes(const QByteArray& data) {
  return {reinterpret_cast<const unsigned char*>(data.constData()),
          static_cast<std::size_t>(data.size())};
}

// Every pixel of ours equals the toolkit's, alpha included.
void ExpectSame(const DibImage& ours, const QImage& theirs, const char* what) {
  const QImage expected = theirs.convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(ours.width, expected.width()) << what;
  ASSERT_EQ(ours.height, expected.height()) << what;
  int differing = 0;
  for (int y = 0; y < ours.height; ++y) {
    for (int x = 0; x < ours.width; ++x) {
      differing += ours.argb[y * ours.width + x] != expected.pixel(x, y);
    }
  }
  EXPECT_EQ(differing, 0) << what;
}

QImage Pattern(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x * 37 % 256, y * 53 % 256, 99));
  }
  return image;
}

QByteArray AsBmp(const QImage& image) {
  QByteArray data;
  QBuffer buffer(&data);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "BMP");
  return data;
}

TEST(DibImageTest, SamePixelsAsTheToolkitsReader) {
  const struct {
    const char* what;
    QImage image;
  } cases[] = {
      {"24 bits, odd width (padded rows)", Pattern(13, 7)},
      {"8 bits with a colour table", Pattern(9, 5).convertToFormat(QImage::Format_Indexed8)},
      {"1 bit", Pattern(17, 3).convertToFormat(QImage::Format_Mono)},
  };
  for (const auto& c : cases) {
    const QByteArray file = AsBmp(c.image);
    QImage theirs;
    ASSERT_TRUE(theirs.loadFromData(file, "BMP")) << c.what;
    const std::optional<DibImage> ours = DecodeDib(Bytes(file));
    ASSERT_TRUE(ours) << c.what;
    ExpectSame(*ours, theirs, c.what);
    // The same without the file header, as resource sections keep bitmaps.
    const std::optional<DibImage> bare = DecodeDib(Bytes(file).subspan(14));
    ASSERT_TRUE(bare) << c.what;
    EXPECT_EQ(bare->argb, ours->argb) << c.what;
  }
}

TEST(DibImageTest, BuiltinPicturesAndIconAsTheToolkitReadsThem) {
  for (int id : {IDB_GOTMAIL, IDB_NOMAIL}) {
    const std::span<const unsigned char> bytes = FindEmbeddedResource(ResourceKind::bitmap, id);
    QImage theirs;
    ASSERT_TRUE(theirs.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "BMP"));
    const std::optional<DibImage> ours = DecodeDib(bytes);
    ASSERT_TRUE(ours) << id;
    ExpectSame(*ours, theirs, "built-in bitmap");
  }
  // The icon's bitmap with its mask shows as the RGBA picture made beside it.
  const std::span<const unsigned char> png =
      FindEmbeddedResource(ResourceKind::iconPng, IDR_MAINFRAME);
  QImage theirs;
  ASSERT_TRUE(theirs.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"));
  const std::optional<DibImage> ours =
      DecodeIconFile(FindEmbeddedResource(ResourceKind::icon, IDR_MAINFRAME));
  ASSERT_TRUE(ours);
  ExpectSame(*ours, theirs, "icon");
}

TEST(DibImageTest, NothingForDamagedOrOtherKinds) {
  const QByteArray good = AsBmp(Pattern(8, 8));
  auto with = [&](int at, std::initializer_list<unsigned char> bytes) {
    QByteArray changed = good;
    for (unsigned char b : bytes) changed[at++] = static_cast<char>(b);
    return changed;
  };
  const struct {
    const char* what;
    QByteArray data;
  } cases[] = {
      {"empty", QByteArray()},
      {"file header only", good.left(14)},
      {"last pixel row missing", good.left(good.size() - 24)},
      {"run-length of 24 bits", with(30, {1})},
      {"32 bits said, rows of 24 given", with(28, {32})},
      {"zero width", with(18, {0, 0, 0, 0})},
      {"huge width", with(18, {0, 0, 0, 0x40})},
      {"zero height", with(22, {0, 0, 0, 0})},
      {"pixels said to start past the end", with(10, {0xFF, 0xFF, 0, 0})},
      {"info header larger than the file", with(14, {0xFF, 0xFF, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeDib(Bytes(c.data))) << c.what;

  const std::span<const unsigned char> icon =
      FindEmbeddedResource(ResourceKind::icon, IDR_MAINFRAME);
  QByteArray ico(reinterpret_cast<const char*>(icon.data()), static_cast<int>(icon.size()));
  const struct {
    const char* what;
    QByteArray data;
  } icons[] = {
      {"mask cut off", ico.left(ico.size() - 4)},
      {"entry past the end", ico.left(6 + 16 + 8)},
      {"a cursor file", QByteArray(ico).replace(2, 1, "\x02")},
      {"a PNG image inside", ico.left(22) + QByteArray("\x89PNG\r\n\x1a\n", 8) + ico.mid(30)},
  };
  for (const auto& c : icons) EXPECT_FALSE(DecodeIconFile(Bytes(c.data))) << c.what;
}

}  // namespace
}  // namespace tovik
