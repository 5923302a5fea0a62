// Drawing for the DPI of the monitor a window is on: the program is per-monitor aware (its
// manifest says so), so the system leaves the scaling of pictures and icons to it. The DPI
// calls exist from Windows 10 on and are looked up, so that a program started without
// awareness (a test) still gets the system's DPI.
#include <algorithm>
#include <cmath>

#include "shell/platform/win32/window_win32.h"

namespace tovik {

namespace {

using DpiForWindowFunction = UINT(WINAPI*)(HWND);
using DpiForSystemFunction = UINT(WINAPI*)();
using MetricsForDpiFunction = int(WINAPI*)(int, UINT);

template <typename Function>
Function User32(const char* name) {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  return user32 != nullptr
             ? reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(user32, name)))
             : nullptr;
}

// One channel of the four pixels around a point, weighted.
std::uint32_t Mix(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d, double fx,
                  double fy, int shift) {
  const auto channel = [shift](std::uint32_t p) {
    return static_cast<double>((p >> shift) & 0xFF);
  };
  const double top = channel(a) + (channel(b) - channel(a)) * fx;
  const double bottom = channel(c) + (channel(d) - channel(c)) * fx;
  const double value = top + (bottom - top) * fy;
  return static_cast<std::uint32_t>(std::clamp(std::lround(value), 0L, 255L)) << shift;
}

}  // namespace

namespace win32layer {

UINT SystemDpi() {
  static const DpiForSystemFunction forSystem = User32<DpiForSystemFunction>("GetDpiForSystem");
  if (forSystem != nullptr) return forSystem();
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

UINT DpiOf(HWND hwnd) {
  static const DpiForWindowFunction forWindow = User32<DpiForWindowFunction>("GetDpiForWindow");
  const UINT dpi = forWindow != nullptr && hwnd != nullptr ? forWindow(hwnd) : 0;
  return dpi != 0 ? dpi : SystemDpi();
}

int ScaleForDpi(int pixels, UINT dpi) {
  return ::MulDiv(pixels, static_cast<int>(dpi), static_cast<int>(kBaseDpi));
}

int IconSizeForDpi(bool big, UINT dpi) {
  static const MetricsForDpiFunction metrics =
      User32<MetricsForDpiFunction>("GetSystemMetricsForDpi");
  const int size = metrics != nullptr ? metrics(big ? SM_CXICON : SM_CXSMICON, dpi) : 0;
  return size > 0 ? size : ScaleForDpi(big ? 32 : 16, dpi);
}

std::unique_ptr<Win32Bitmap> ScaledBitmap(const Win32Bitmap& source, int width, int height) {
  std::unique_ptr<Win32Bitmap> scaled = MakeDib(width, height);
  if (!scaled) return nullptr;
  ::GdiFlush();
  const std::uint32_t* from = source.Pixels();
  auto* to = const_cast<std::uint32_t*>(scaled->Pixels());
  const int sw = source.Width(), sh = source.Height();
  const auto at = [&](int x, int y) {
    x = std::clamp(x, 0, sw - 1);
    y = std::clamp(y, 0, sh - 1);
    return from[static_cast<std::size_t>(y) * static_cast<std::size_t>(sw) +
                static_cast<std::size_t>(x)];
  };
  // Bilinear, each target pixel's centre mapped into the source. The top byte stays 0: a
  // static control shows the bitmap as it is only when it has no alpha.
  for (int y = 0; y < height; ++y) {
    const double sy = (y + 0.5) * sh / height - 0.5;
    const int y0 = static_cast<int>(std::floor(sy));
    const double fy = sy - y0;
    for (int x = 0; x < width; ++x) {
      const double sx = (x + 0.5) * sw / width - 0.5;
      const int x0 = static_cast<int>(std::floor(sx));
      const double fx = sx - x0;
      const std::uint32_t a = at(x0, y0), b = at(x0 + 1, y0), c = at(x0, y0 + 1),
                          d = at(x0 + 1, y0 + 1);
      to[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
         static_cast<std::size_t>(x)] =
          Mix(a, b, c, d, fx, fy, 16) | Mix(a, b, c, d, fx, fy, 8) | Mix(a, b, c, d, fx, fy, 0);
    }
  }
  return scaled;
}

}  // namespace win32layer
}  // namespace tovik
