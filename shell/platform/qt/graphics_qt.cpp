// Pictures and the application icon on Qt.
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <algorithm>
#include <cstddef>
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

// Every picture is decoded by our own reader, not by the toolkit's: its first use looks through
// every image format plugin installed, and a damaged file of the user's must meet code that is
// fuzzed with the sanitizers.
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
  const QByteArray data = file.read(std::min(info.size(), kMaxBitmapFileBytes) + 1);
  if (data.size() > kMaxBitmapFileBytes) return nullptr;
  const std::optional<DibImage> dib =
      DecodeBmpFile({reinterpret_cast<const unsigned char*>(data.constData()),
                     static_cast<std::size_t>(data.size())});
  if (!dib) return nullptr;
  QImage image = ToImage(*dib, QImage::Format_RGB32);
  if (image.isNull()) return nullptr;
  return std::make_unique<QtBitmap>(std::move(image));
}

std::unique_ptr<Bitmap> LoadBuiltinBitmap(int id) {
  const std::optional<DibImage> dib = DecodeDib(FindEmbeddedResource(ResourceKind::bitmap, id));
  if (!dib) return nullptr;
  QImage image = ToImage(*dib, QImage::Format_RGB32);
  if (image.isNull()) return nullptr;
  return std::make_unique<QtBitmap>(std::move(image));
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
