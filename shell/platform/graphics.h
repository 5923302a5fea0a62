// Pictures and the application icon.
#pragma once

#include <memory>
#include <string>

namespace tovik {

class Bitmap {
 public:
  virtual ~Bitmap() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
  // 0xRRGGBB of one pixel, for tests.
  virtual unsigned PixelAt(int x, int y) const = 0;
};

class Icon {
 public:
  virtual ~Icon() = default;
  virtual int Width() const = 0;
  virtual int Height() const = 0;
};

// A BMP file of any size and depth at path (relative to the current directory), or nullptr
// when it is missing, unreadable or not a bitmap.
std::unique_ptr<Bitmap> LoadBitmapFromFile(const std::string& path);
// A built-in bitmap by number, or nullptr.
std::unique_ptr<Bitmap> LoadBuiltinBitmap(int id);
// The built-in icon by number; it belongs to the program's resources and lives as long as it.
Icon* LoadAppIcon(int id);

}  // namespace tovik
