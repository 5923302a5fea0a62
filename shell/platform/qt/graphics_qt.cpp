// Pictures and the application icon on Qt.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>

#include "core/dib_image.h"
#include "res/embedded.h"
#include "shell/platform/qt/window_qt.h"

namespace tovik {

namespace {

constexpr int kIconSize = 32;
// A picture file larger than this is not read at all.
constexpr qint64 kMaxBitmapFileBytes = 128 * 1024 * 1024;

std::unique_ptr<Bitmap> ReadBmp(QIODevice* device) {
  QImageReader reader(device, "BMP");
  reader.setAutoDetectImageFormat(false);  // a file of another kind under a .bmp name is none
  QImage image = reader.read();
  if (image.isNull()) return nullptr;
  return std::make_unique<QtBitmap>(std::move(image));
}

// Built-in bitmaps may be stored as a whole file or, as resource sections keep them, without
// the 14-byte file header; the header is made up in front of the latter.
QByteArray AsBmpFile(std::span<const unsigned char> bytes) {
  QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<qsizetype>(bytes.size()));
  if (data.startsWith("BM") || bytes.size() < 40) return data;
  auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  const std::uint32_t headerSize = u32(0);
  const unsigned bitCount = bytes[14] | bytes[15] << 8;
  std::uint32_t colours = u32(32);
  if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
  const std::uint32_t offset = 14 + headerSize + colours * 4;
  const std::uint32_t fileSize = 14 + static_cast<std::uint32_t>(bytes.size());
  QByteArray header(14, '\0');
  header[0] = 'B';
  header[1] = 'M';
  for (int i = 0; i < 4; ++i) {
    header[2 + i] = static_cast<char>((fileSize >> (8 * i)) & 0xFF);
    header[10 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  }
  return header + data;
}

// An uncompressed bitmap whose pixel rows do not all fit in the file is a damaged one; the
// toolkit's reader would fill the rest in and show it. Compressed ones are checked by it.
bool HoldsAllPixels(const QByteArray& data) {
  if (data.size() < 14 + 16) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
  auto u16 = [&](qsizetype at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8);
  };
  auto u32 = [&](qsizetype at) { return u16(at) | u16(at + 2) << 16; };
  const std::uint32_t offset = u32(10);
  const std::uint32_t headerSize = u32(14);
  if (headerSize < 40 || data.size() < 14 + 40) return true;  // an old header: left to the reader
  const std::int64_t width = static_cast<std::int32_t>(u32(18));
  const std::int64_t height = static_cast<std::int32_t>(u32(22));
  const std::uint32_t bitCount = u16(28);
  const std::uint32_t compression = u32(30);
  constexpr std::uint32_t kRgb = 0;
  constexpr std::uint32_t kBitFields = 3;
  if (compression != kRgb && compression != kBitFields) return true;
  // Both factors reach 2^46 and 2^31: compared by division, the product could overflow.
  const std::int64_t rowBytes = ((std::abs(width) * bitCount + 31) / 32) * 4;
  const std::int64_t pixelBytes = data.size() - static_cast<std::int64_t>(offset);
  if (pixelBytes < 0) return false;
  return rowBytes == 0 || std::abs(height) <= pixelBytes / rowBytes;
}

// The program's own pictures are decoded here, not by the toolkit's readers, whose first use
// looks through every image format plugin installed; those stay for the user's picture files.
QImage ToImage(const DibImage& dib, QImage::Format format) {
  QImage image(dib.width, dib.height, format);
  if (image.isNull()) return image;
  for (int y = 0; y < dib.height; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < dib.width; ++x) {
      line[x] = dib.argb[static_cast<std::size_t>(y) * dib.width + x];
    }
  }
  return image;
}

}  // namespace

unsigned QtBitmap::PixelAt(int x, int y) const {
  if (!image_.valid(x, y)) return 0;
  return static_cast<unsigned>(image_.pixel(x, y)) & 0xFFFFFFu;
}

const QIcon& IconOf(const Icon* icon) {
  static const QIcon* none = new QIcon;
  const auto* qt = dynamic_cast<const QtIcon*>(icon);
  return qt != nullptr ? qt->Get() : *none;
}

const QImage* ImageOf(const Bitmap* bitmap) {
  const auto* qt = dynamic_cast<const QtBitmap*>(bitmap);
  return qt != nullptr ? &qt->Image() : nullptr;
}

std::unique_ptr<Bitmap> LoadBitmapFromFile(const std::string& path) {
  const QString name = QFile::decodeName(QByteArray::fromStdString(path));
  const QFileInfo info(name);
  if (!info.isFile() || info.size() > kMaxBitmapFileBytes) return nullptr;
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) return nullptr;
  // Room for what the file holds (one byte more shows a file that grew), not for the largest
  // file allowed: a buffer of that size would be set up at every read.
  QByteArray data = file.read(std::min(info.size(), kMaxBitmapFileBytes) + 1);
  if (data.size() > kMaxBitmapFileBytes || !HoldsAllPixels(data)) return nullptr;
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  return ReadBmp(&buffer);
}

std::unique_ptr<Bitmap> LoadBuiltinBitmap(int id) {
  const std::span<const unsigned char> bytes = FindEmbeddedResource(ResourceKind::bitmap, id);
  if (bytes.empty()) return nullptr;
  if (const std::optional<DibImage> dib = DecodeDib(bytes)) {
    QImage image = ToImage(*dib, QImage::Format_RGB32);
    if (!image.isNull()) return std::make_unique<QtBitmap>(std::move(image));
  }
  QByteArray data = AsBmpFile(bytes);
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  return ReadBmp(&buffer);
}

Icon* LoadAppIcon(int id) {
  // Kept for the life of the process and never destroyed: the program's resources.
  static auto* icons = new std::map<int, QtIcon*>;
  if (auto found = icons->find(id); found != icons->end()) return found->second;
  qtlayer::StartFramework();
  QImage image;
  std::span<const unsigned char> bytes = FindEmbeddedResource(ResourceKind::icon, id);
  if (const std::optional<DibImage> dib = DecodeIconFile(bytes)) {
    image = ToImage(*dib, QImage::Format_ARGB32);
  }
  if (image.isNull()) bytes = FindEmbeddedResource(ResourceKind::iconPng, id);
  if (image.isNull() && !bytes.empty()) {
    image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG");
  }
  if (image.isNull()) {
    bytes = FindEmbeddedResource(ResourceKind::icon, id);
    if (!bytes.empty()) image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "ICO");
  }
  if (image.isNull()) return nullptr;
  if (image.size() != QSize(kIconSize, kIconSize)) {
    image = image.scaled(kIconSize, kIconSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  auto* icon = new QtIcon(QIcon(QPixmap::fromImage(image)));
  icons->emplace(id, icon);
  return icon;
}

}  // namespace tovik
