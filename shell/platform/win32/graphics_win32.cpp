// Pictures and the application icon on Win32: DIB sections and an icon from the built-in file.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "core/dib_image.h"
#include "res/embedded.h"
#include "shell/platform/win32/window_win32.h"

namespace tovik {

namespace {

// A picture file larger than this is not read at all.
constexpr std::uintmax_t kMaxBitmapFileBytes = 128 * 1024 * 1024;

std::uint32_t U16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8);
}
std::uint32_t U32(const unsigned char* p) {
  return U16(p) | U16(p + 2) << 16;
}

// The header of a 32-bit top-down DIB of that size.
BITMAPINFO Dib32Info(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

}  // namespace

std::unique_ptr<Win32Bitmap> win32layer::MakeDib(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  BITMAPINFO info = Dib32Info(width, height);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr || bits == nullptr) return nullptr;
  return std::make_unique<Win32Bitmap>(bitmap, static_cast<const std::uint32_t*>(bits), width,
                                       height);
}

Win32Bitmap::~Win32Bitmap() {
  if (bitmap_ != nullptr) DeleteObject(bitmap_);
}

unsigned Win32Bitmap::PixelAt(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  GdiFlush();
  return pixels_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                 static_cast<std::size_t>(x)] &
         0xFFFFFFu;
}

HICON IconHandle(const Icon* icon) {
  const auto* win = dynamic_cast<const Win32Icon*>(icon);
  return win != nullptr ? win->Handle() : nullptr;
}

HICON IconHandle(const Icon* icon, int size) {
  const auto* win = dynamic_cast<const Win32Icon*>(icon);
  return win != nullptr ? win->Handle(size) : nullptr;
}

HBITMAP BitmapHandle(const Bitmap* bitmap) {
  const auto* win = dynamic_cast<const Win32Bitmap*>(bitmap);
  return win != nullptr ? win->Handle() : nullptr;
}

namespace {

// A 32-bit DIB section of ours holding the decoded pixels.
std::unique_ptr<Bitmap> FromDecoded(const DibImage& image) {
  std::unique_ptr<Win32Bitmap> bitmap = win32layer::MakeDib(image.width, image.height);
  if (!bitmap) return nullptr;
  BITMAPINFO info = Dib32Info(image.width, image.height);
  HDC screen = GetDC(nullptr);
  const int rows = SetDIBits(screen, bitmap->Handle(), 0, static_cast<UINT>(image.height),
                             image.argb.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (rows != image.height) return nullptr;
  return bitmap;
}

// A bitmap from a whole BMP file in memory, or from one without the 14-byte file header, as
// resource sections keep them.
std::unique_ptr<Bitmap> FromMemory(std::span<const unsigned char> bytes) {
  std::size_t at = 0;
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') at = 14;
  if (bytes.size() < at + sizeof(BITMAPINFOHEADER)) return nullptr;
  const unsigned char* header = bytes.data() + at;
  const std::uint32_t headerSize = U32(header);
  const int width = static_cast<std::int32_t>(U32(header + 4));
  const int height = std::abs(static_cast<std::int32_t>(U32(header + 8)));
  const unsigned bitCount = U16(header + 14);
  std::uint32_t colours = U32(header + 32);
  if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
  std::size_t offset = at + headerSize + colours * 4;
  if (at == 14) offset = U32(bytes.data() + 10);
  const std::size_t rowBytes = ((static_cast<std::size_t>(width) * bitCount + 31) / 32) * 4;
  if (width <= 0 || height <= 0 ||
      offset + rowBytes * static_cast<std::size_t>(height) > bytes.size()) {
    return nullptr;
  }
  std::unique_ptr<Win32Bitmap> bitmap = win32layer::MakeDib(width, height);
  if (!bitmap) return nullptr;
  HDC screen = GetDC(nullptr);
  const int rows =
      SetDIBits(screen, bitmap->Handle(), 0, static_cast<UINT>(height), bytes.data() + offset,
                reinterpret_cast<const BITMAPINFO*>(header), DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (rows != height) return nullptr;
  return bitmap;
}

}  // namespace

std::unique_ptr<Bitmap> LoadBitmapFromFile(const std::string& path) {
  const std::wstring name = win32::Wide(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return nullptr;
  }
  // Read by our own reader, as on every system: the platform's loader reads a damaged file
  // past its end (under Wine it never returns).
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  LARGE_INTEGER size{};
  std::vector<unsigned char> data;
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
            static_cast<std::uintmax_t>(size.QuadPart) <= kMaxBitmapFileBytes;
  if (ok) {
    data.resize(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    ok = data.empty() ||
         (ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr) &&
          read == data.size());
  }
  CloseHandle(file);
  if (!ok) return nullptr;
  const std::optional<DibImage> image = DecodeBmpFile(data);
  return image ? FromDecoded(*image) : nullptr;
}

std::unique_ptr<Bitmap> LoadBuiltinBitmap(int id) {
  const std::span<const unsigned char> bytes = FindEmbeddedResource(ResourceKind::bitmap, id);
  if (bytes.empty()) return nullptr;
  return FromMemory(bytes);
}

namespace {

// The icon file's entry nearest that size, made into an icon of that size.
HICON IconFromEmbeddedFile(std::span<const unsigned char> bytes, int size) {
  if (bytes.size() < 6 || U16(bytes.data() + 2) != 1) return nullptr;
  const std::uint32_t count = U16(bytes.data() + 4);
  std::size_t best = bytes.size();
  std::size_t bestSize = 0;
  int bestDistance = INT_MAX;
  for (std::uint32_t i = 0; i < count && 6 + 16 * (i + 1) <= bytes.size(); ++i) {
    const unsigned char* entry = bytes.data() + 6 + 16 * i;
    const int width = entry[0] == 0 ? 256 : entry[0];
    const std::uint32_t length = U32(entry + 8);
    const std::uint32_t offset = U32(entry + 12);
    if (offset > bytes.size() || length > bytes.size() - offset) continue;
    const int distance = std::abs(width - size);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = offset;
      bestSize = length;
    }
  }
  if (best >= bytes.size()) return nullptr;
  return CreateIconFromResourceEx(const_cast<PBYTE>(bytes.data() + best),
                                  static_cast<DWORD>(bestSize), TRUE, 0x00030000, size, size,
                                  LR_DEFAULTCOLOR);
}

}  // namespace

int Win32Icon::Width() const {
  return win32layer::IconSizeForDpi(true, win32layer::SystemDpi());
}

HICON Win32Icon::Handle(int size) const {
  if (size <= 0) return nullptr;
  if (auto found = handles_.find(size); found != handles_.end()) return found->second;
  HICON handle = nullptr;
  // The program's own icon resource (all its sizes, 16 to 256 pixels) where the file has one;
  // the built-in icon file otherwise (a test program has no resources).
  const HINSTANCE instance = win32layer::Instance();
  if (FindResourceW(instance, MAKEINTRESOURCEW(id_), RT_GROUP_ICON) != nullptr) {
    handle = static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(id_), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
  }
  if (handle == nullptr) {
    handle = IconFromEmbeddedFile(FindEmbeddedResource(ResourceKind::icon, id_), size);
  }
  if (handle != nullptr) handles_.emplace(size, handle);
  return handle;
}

Icon* LoadAppIcon(int id) {
  // Kept for the life of the process and never destroyed: the program's resources.
  static auto* icons = new std::map<int, Win32Icon*>;
  if (auto found = icons->find(id); found != icons->end()) return found->second;
  auto icon = std::make_unique<Win32Icon>(id);
  if (icon->Handle() == nullptr) return nullptr;
  return icons->emplace(id, icon.release()).first->second;
}

}  // namespace tovik
