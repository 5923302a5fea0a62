// For tests only: looking into the layer's windows and driving them as a user would. The
// program itself never includes this header. Each window backend implements it
// (qt/test_access_qt.cpp, win32/test_access_win32.cpp), so that the layer and GUI tests, written
// against this header alone, run the same cases on every backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "res/dialog_template.h"
#include "shell/platform/framework.h"
#include "shell/platform/sockets.h"

namespace tovik::test {

// Called first in a test's main, before the framework starts: the window system a test process
// uses (Qt: the offscreen platform unless QT_QPA_PLATFORM names another).
void PrepareTestDisplay();

// Starts the toolkit for a test that does not go through AfxWinMain: the application object
// of the toolkit, the dialog font's stand-in and the network wait hooks.
void StartFramework();

// ---- the event loop ----

// Runs the event loop until condition holds or timeout passes; whether it held.
bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Runs the event loop for that long.
void RunFor(std::chrono::milliseconds duration);
// Calls action from the event loop after delay, also inside a nested modal loop.
void After(std::chrono::milliseconds delay, std::function<void()> action);
// Calls action from the event loop as soon as condition holds (looked at every few
// milliseconds). When timeout passes first, onTimeout is called instead (when given).
void When(std::function<bool()> condition, std::function<void()> action,
          std::chrono::milliseconds timeout, std::function<void()> onTimeout = {});

// ---- message boxes and dialogs ----

struct MessageBoxInfo {
  std::string caption;
  std::string text;
  std::vector<std::string> buttons;  // the texts of its push buttons
  bool hasIcon = false;              // a picture anywhere inside the box
  bool hasWindowIcon = false;        // an icon of the box's own window
  const CWnd* owner = nullptr;       // the window that owns it, nullptr for none
  bool visible = false;
};
// The open message boxes, the first opened first.
std::vector<MessageBoxInfo> OpenMessageBoxes();
// Presses OK on the message box on top; false when none is open.
bool PressMessageBoxOk();
// The dialogs running modally, the first started first.
std::vector<CDialog*> OpenDialogs();

// ---- input, as a user gives it ----

enum class MouseButton { left, right, middle };
enum class Key { enter, escape, space, tab, f1, f4, f10, menu };
enum Modifier : unsigned { kNoModifier = 0, kAlt = 1, kShift = 2, kControl = 4 };

// A click (press and release) at a point of the window's client area; for a control, of the
// control's own area. False when the window is not open.
bool Click(CWnd* window, Point point, MouseButton button = MouseButton::left);
// Press, release, double-click, release.
bool DoubleClick(CWnd* window, Point point, MouseButton button = MouseButton::left);
// A key press and release for the window's focused control (or the window itself).
bool PressKey(CWnd* window, Key key, unsigned modifiers = kNoModifier);
// A key press and release on the message box on top; false when none is open.
bool PressKeyOnTopMessageBox(Key key);
// Types text into an edit at its cursor, as the keyboard would.
bool TypeText(CWnd* edit, std::string_view text);
// A click in the middle of a push button or check box.
bool ClickControl(CWnd* control);
// A close request from the window manager (the close box).
bool RequestClose(CWnd* window);

// ---- looking ----

// The window's client area on the screen.
Rect ScreenRect(const CWnd* window);
// The window with its frame on the screen.
Rect FrameRect(const CWnd* window);
// A control's rectangle in its window's client coordinates.
Rect ControlRect(const CWnd* control);
// The work area of the screen that the window is on.
Rect AvailableScreenRect(const CWnd* window);
// The family of the font that the window's text is actually drawn with.
std::string FontFamily(const CWnd* window);
// What a control shows: an edit's text as drawn, masked for a password edit.
std::string DisplayedText(const CWnd* control);
bool IsMasked(const CWnd* edit);
bool HasFocus(const CWnd* control);
// Whether the window's caption has a close box.
bool HasCloseButton(const CWnd* window);
// The window that owns it (the main window for dialogs made without one), nullptr for none.
const CWnd* OwnerOf(const CWnd* window);
// The pixel (0xRRGGBB) that the window shows at a point of its client area, as painted.
std::optional<unsigned> PaintedPixel(const CWnd* window, Point point);
// Saves what the window shows as a PNG file.
bool SaveWindowPicture(const CWnd* window, const std::string& path);

// The width of the 52 Latin letters "A".."Z" "a".."z" in a row and the line height of a font
// of that family and size, as the window system measures them.
struct FontMeasure {
  int latinLettersWidth = 0;
  int height = 0;
};
FontMeasure MeasureFont(std::string_view family, int pointSize);

// What the window's controls show, in template order.
struct ShownControl {
  ControlKind kind = ControlKind::staticText;
  std::string text;           // as shown (a static text without its "&" prefixes)
  bool showsPicture = false;  // an icon or a bitmap
  bool isDefault = false;     // a push button that Enter presses
};
std::vector<ShownControl> ShownControls(const CWnd* window);

// ---- system menu ----

bool IsSystemMenuOpen(const CWnd* window);
// Chooses the entry with that command as a click on it would (the choice arrives as
// Msg::SysCommand from the event loop). False when the window has no such entry.
bool ChooseSystemMenuEntry(CWnd* window, unsigned command);
void CloseSystemMenu(CWnd* window);

// ---- timers and waits ----

bool IsTimerArmed(const CWnd* window, unsigned id);
std::optional<int> TimerPeriodMs(const CWnd* window, unsigned id);
bool InNetworkWait();
// The hooks the window layer gives the socket layer: a test makes a network wait with them as
// the socket layer does (begin, pump between short slices, end).
NetworkWaitHooks LayerNetworkWaitHooks();

}  // namespace tovik::test
