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

struct CWnd::Impl : backend::WindowCommon {
  explicit Impl(CWnd* owner) : self(owner) {}

  CWnd* self;
  WindowRole role = WindowRole::none;
  HWND hwnd = nullptr;

  // Controls (WindowCommon::dialog is the window that holds one)
  ControlKind kind = ControlKind::staticText;
  int id = 0;
  std::uint32_t style = 0;
  Bitmap* bitmap = nullptr;                // shown by a picture control, not owned
  std::unique_ptr<Bitmap> templateBitmap;  // the template's image, owned by the control

  // Windows
  std::uint32_t windowStyle = 0;
  std::vector<std::unique_ptr<CWnd>> controls;
  std::map<unsigned, std::uint32_t> timers;  // armed ids and their periods
  std::unique_ptr<SystemMenu> systemMenu;
  bool systemMenuOpen = false;
  HICON bigIcon = nullptr;
  HICON smallIcon = nullptr;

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

 private:
  HBITMAP bitmap_;
  const std::uint32_t* pixels_;
  int width_;
  int height_;
};

class Win32Icon : public Icon {
 public:
  explicit Win32Icon(HICON icon) : icon_(icon) {}
  int Width() const override { return 32; }
  int Height() const override { return 32; }
  HICON Handle() const { return icon_; }

 private:
  HICON icon_;
};

HICON IconHandle(const Icon* icon);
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
