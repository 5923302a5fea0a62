// Inside the Win32 backend: what a CWnd holds, the bitmap and icon objects, and the services
// shared by the backend's files. Not for callers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "res/dialog_template.h"
#include "shell/platform/backend.h"
#include "shell/platform/framework.h"
#include "shell/platform/graphics.h"
#include "shell/platform/win32/win32_api.h"

namespace tovik {

enum class WindowRole { none, dialog, control };

class SystemMenu;
class Win32Bitmap;

struct CWnd::Impl : backend::WindowCommon {
  explicit Impl(CWnd* owner) : self(owner) {}

  CWnd* self;
  WindowRole role = WindowRole::none;
  HWND hwnd = nullptr;

  // Controls (WindowCommon::dialog is the window that holds one)
  ControlKind kind = ControlKind::staticText;
  int id = 0;
  std::uint32_t style = 0;
  Bitmap* bitmap = nullptr;                   // shown by a picture control, not owned
  std::unique_ptr<Bitmap> templateBitmap;     // the template's image, owned by the control
  std::unique_ptr<Win32Bitmap> scaledBitmap;  // the bitmap at the window's DPI, when not 96
  HBITMAP shownBitmap = nullptr;              // the handle the control was last given
  Icon* icon = nullptr;                       // shown by an icon control

  // Windows
  std::uint32_t windowStyle = 0;
  std::vector<std::unique_ptr<CWnd>> controls;
  std::map<unsigned, std::uint32_t> timers;  // armed ids and their periods
  std::unique_ptr<SystemMenu> systemMenu;
  bool systemMenuOpen = false;
  Icon* bigIcon = nullptr;
  Icon* smallIcon = nullptr;
  UINT dpi = 96;  // of the monitor the window is on, as its pictures are drawn

  // Painting
  bool inPaint = false;
  bool painted = false;
  HDC paintDc = nullptr;

  // The modal loop runs until this is set (EndModalLoop).
  bool loopDone = false;
};

// A picture: a 32-bit top-down DIB section the picture control can show and tests can read.
class Win32Bitmap : public Bitmap {
 public:
  Win32Bitmap(HBITMAP bitmap, const std::uint32_t* pixels, int width, int height)
      : bitmap_(bitmap), pixels_(pixels), width_(width), height_(height) {}
  ~Win32Bitmap() override;
  int Width() const override { return width_; }
  int Height() const override { return height_; }
  unsigned PixelAt(int x, int y) const override;
  HBITMAP Handle() const { return bitmap_; }
  const std::uint32_t* Pixels() const { return pixels_; }

 private:
  HBITMAP bitmap_;
  const std::uint32_t* pixels_;
  int width_;
  int height_;
};

// The program's icon, made at each size asked for from the best of the icon file's sizes.
class Win32Icon : public Icon {
 public:
  explicit Win32Icon(int id) : id_(id) {}
  // The size of a big icon at the system's DPI (32 at 96 dpi).
  int Width() const override;
  int Height() const override { return Width(); }
  // The icon at size x size pixels; made once, kept for the program's life. nullptr when the
  // program has no such icon.
  HICON Handle(int size) const;
  HICON Handle() const { return Handle(Width()); }

 private:
  int id_;
  mutable std::map<int, HICON> handles_;
};

HICON IconHandle(const Icon* icon);
HICON IconHandle(const Icon* icon, int size);
HBITMAP BitmapHandle(const Bitmap* bitmap);

// The system menu of a window: the platform's own menu with our entries appended.
class SystemMenu : public CMenu {
 public:
  explicit SystemMenu(HWND window) : window_(window) {}
  void AppendSeparator() override;
  void AppendString(unsigned command, std::string_view text) override;
  std::vector<std::string> Entries() const override;
  bool HasCommand(unsigned command) const;

 private:
  HMENU Menu() const { return ::GetSystemMenu(window_, FALSE); }
  HWND window_;
};

namespace win32layer {

inline constexpr UINT kBaseDpi = 96;
// The system's DPI, and that of the monitor a window is on.
UINT SystemDpi();
UINT DpiOf(HWND hwnd);
// Pixels at 96 dpi in pixels at dpi.
int ScaleForDpi(int pixels, UINT dpi);
// The size of a big (window, Alt+Tab) or small (caption) icon at dpi.
int IconSizeForDpi(bool big, UINT dpi);
// An empty 32-bit top-down DIB section, and a copy of a bitmap scaled to another size.
std::unique_ptr<Win32Bitmap> MakeDib(int width, int height);
std::unique_ptr<Win32Bitmap> ScaledBitmap(const Win32Bitmap& source, int width, int height);

HINSTANCE Instance();
// The CWnd of one of our dialogs' windows, or nullptr.
CWnd* WindowOf(HWND hwnd);
// Gives a message retrieved by a loop of ours what the loop would do: the keys of the dialog on
// top (Tab, Esc, Enter, F1, the menu key, Shift+F10), then the window procedure.
void RouteMessage(MSG& msg);
// The system menu of a window, opened as its keyboard shortcut opens it (once the message being
// handled is done).
void OpenSystemMenu(CWnd* window);
// Arms the timers of a window whose native window has just been made.
void StartTimers(CWnd& window);
// The window's own painting: the paint message, dispatched; true when the framework painted.
bool Paint(CWnd& window);

bool InNetworkWait();
void BeginNetworkWait();
void PumpNetworkWait();
void EndNetworkWait();

}  // namespace win32layer
}  // namespace tovik
