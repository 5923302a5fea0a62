// Test access to the Win32 backend's windows: input given as the platform's own messages,
// routed as a message loop of ours would route them, and what the windows show.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "shell/platform/test_access.h"
#include "shell/platform/win32/window_win32.h"

namespace tovik::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr UINT kPollMs = 5;

HWND HandleOf(const CWnd* window) {
  return window != nullptr ? window->impl()->hwnd : nullptr;
}

std::string ClassName(HWND hwnd) {
  wchar_t name[64] = {};
  GetClassNameW(hwnd, name, 63);
  return win32::Utf8(name);
}

std::string TextOf(HWND hwnd) {
  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = ::GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return win32::Utf8(text);
}

// Calls made from the loop by a thread timer: a delayed call once, or a condition looked at.
struct Pending {
  std::function<bool()> step;  // true when done
};
std::map<UINT_PTR, std::shared_ptr<Pending>>& PendingCalls() {
  static auto* calls = new std::map<UINT_PTR, std::shared_ptr<Pending>>;
  return *calls;
}

void CALLBACK OnPendingTimer(HWND, UINT, UINT_PTR id, DWORD) {
  auto found = PendingCalls().find(id);
  if (found == PendingCalls().end()) {
    KillTimer(nullptr, id);
    return;
  }
  std::shared_ptr<Pending> call = found->second;
  // A step may run a nested loop that comes back here: it is not re-entered meanwhile.
  KillTimer(nullptr, id);
  PendingCalls().erase(found);
  bool done = true;
  try {
    done = call->step();
  } catch (...) {
    done = true;
  }
  if (!done) {
    const UINT_PTR again = SetTimer(nullptr, 0, kPollMs, OnPendingTimer);
    if (again != 0) PendingCalls()[again] = call;
  }
}

void Schedule(UINT delayMs, std::function<bool()> step) {
  backend::Start();
  const UINT_PTR id =
      SetTimer(nullptr, 0, std::max<UINT>(delayMs, USER_TIMER_MINIMUM), OnPendingTimer);
  if (id != 0) PendingCalls()[id] = std::make_shared<Pending>(Pending{std::move(step)});
}

// One turn of the loop: whatever is in the queue, as our modal loop handles it.
void PumpOnce(UINT waitMs) {
  MSG msg;
  int handled = 0;
  while (handled < 100 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    win32layer::RouteMessage(msg);
    ++handled;
  }
  if (handled == 0) MsgWaitForMultipleObjects(0, nullptr, FALSE, waitMs, QS_ALLINPUT);
}

// The open message boxes of this thread, the first opened first: the platform's box windows
// that are none of our dialogs.
std::vector<HWND> BoxWindows() {
  std::vector<HWND> boxes;
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM found) -> BOOL {
        if (ClassName(hwnd) == "#32770" && win32layer::WindowOf(hwnd) == nullptr &&
            IsWindowVisible(hwnd)) {
          reinterpret_cast<std::vector<HWND>*>(found)->push_back(hwnd);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&boxes));
  std::reverse(boxes.begin(), boxes.end());  // the stacking order has the newest on top
  return boxes;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  return children;
}

UINT VirtualKey(Key key) {
  switch (key) {
    case Key::enter:
      return VK_RETURN;
    case Key::escape:
      return VK_ESCAPE;
    case Key::space:
      return VK_SPACE;
    case Key::tab:
      return VK_TAB;
    case Key::f1:
      return VK_F1;
    case Key::f4:
      return VK_F4;
    case Key::f10:
      return VK_F10;
    case Key::menu:
      return VK_APPS;
  }
  return 0;
}

// The keyboard state that the modifiers give, for the time of one key.
class HeldModifiers {
 public:
  explicit HeldModifiers(unsigned modifiers) {
    GetKeyboardState(saved_);
    BYTE state[256];
    std::copy(std::begin(saved_), std::end(saved_), std::begin(state));
    auto hold = [&](int vk, bool down) { state[vk] = down ? 0x80 : 0; };
    hold(VK_MENU, modifiers & kAlt);
    hold(VK_LMENU, modifiers & kAlt);
    hold(VK_SHIFT, modifiers & kShift);
    hold(VK_LSHIFT, modifiers & kShift);
    hold(VK_CONTROL, modifiers & kControl);
    hold(VK_LCONTROL, modifiers & kControl);
    SetKeyboardState(state);
  }
  ~HeldModifiers() { SetKeyboardState(saved_); }
  HeldModifiers(const HeldModifiers&) = delete;
  HeldModifiers& operator=(const HeldModifiers&) = delete;

 private:
  BYTE saved_[256] = {};
};

// Hardware input does not reach a disabled window.
bool TakesInput(HWND hwnd) {
  for (HWND at = hwnd; at != nullptr; at = GetParent(at)) {
    if (!IsWindowEnabled(at)) return false;
    if (!(GetWindowLongPtrW(at, GWL_STYLE) & WS_CHILD)) break;
  }
  return true;
}

// A key down and up for hwnd, routed as the loop routes them. Characters that the key makes
// are handled at once where they only edit; the system menu's opening is left to the loop.
void SendKey(HWND hwnd, UINT vk, unsigned modifiers) {
  if (!TakesInput(hwnd)) return;
  HeldModifiers held(modifiers);
  const bool system = (modifiers & kAlt) || vk == VK_F10;
  const UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
  const LPARAM base = 1 | static_cast<LPARAM>(scan) << 16 | ((modifiers & kAlt) ? 1L << 29 : 0);
  MSG msg{};
  msg.hwnd = hwnd;
  msg.message = system ? WM_SYSKEYDOWN : WM_KEYDOWN;
  msg.wParam = vk;
  msg.lParam = base;
  msg.time = GetTickCount();
  win32layer::RouteMessage(msg);
  MSG chars;
  while (IsWindow(hwnd) && PeekMessageW(&chars, hwnd, WM_CHAR, WM_CHAR, PM_REMOVE)) {
    win32layer::RouteMessage(chars);
  }
  if (!IsWindow(hwnd)) return;
  msg.message = system ? WM_SYSKEYUP : WM_KEYUP;
  msg.lParam = base | 1L << 30 | 1L << 31;
  win32layer::RouteMessage(msg);
}

HWND KeyTarget(HWND window) {
  HWND top = GetAncestor(window, GA_ROOT);
  HWND focus = GetFocus();
  if (focus != nullptr && (focus == top || IsChild(top, focus))) return focus;
  return top;
}

void SendMouse(HWND target, UINT message, WPARAM flags, POINT screen) {
  POINT client = screen;
  ScreenToClient(target, &client);
  MSG msg{};
  msg.hwnd = target;
  msg.message = message;
  msg.wParam = flags;
  msg.lParam = MAKELPARAM(client.x, client.y);
  msg.pt = screen;
  msg.time = GetTickCount();
  win32layer::RouteMessage(msg);
}

struct Buttons {
  UINT down, up, dblclk;
  WPARAM flag;
};
Buttons ButtonsOf(MouseButton button) {
  switch (button) {
    case MouseButton::right:
      return {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_RBUTTONDBLCLK, MK_RBUTTON};
    case MouseButton::middle:
      return {WM_MBUTTONDOWN, WM_MBUTTONUP, WM_MBUTTONDBLCLK, MK_MBUTTON};
    case MouseButton::left:
      break;
  }
  return {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, MK_LBUTTON};
}

// The window that a press at point of window would reach (statics let it through to their
// dialog), and the point on the screen.
std::pair<HWND, POINT> Target(CWnd* window, Point point) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return {nullptr, {}};
  POINT screen{point.x, point.y};
  ClientToScreen(hwnd, &screen);
  HWND target = WindowFromPoint(screen);
  HWND top = GetAncestor(hwnd, GA_ROOT);
  if (target == nullptr || (target != top && !IsChild(top, target))) target = hwnd;
  return {target, screen};
}

// The system menu asked for and not yet opened: the keyboard's menu command, or Alt+Space's
// character, waiting in the queue.
bool IsSystemMenuPending(HWND hwnd) {
  MSG msg;
  if (PeekMessageW(&msg, hwnd, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_NOREMOVE) &&
      (msg.wParam & 0xFFF0) == SC_KEYMENU) {
    return true;
  }
  return PeekMessageW(&msg, hwnd, WM_SYSCHAR, WM_SYSCHAR, PM_NOREMOVE) && msg.wParam == L' ';
}

}  // namespace

void PrepareTestDisplay() {
  // Wine shows the windows on the display that DISPLAY names (scripts/wine-env gives one).
}

void StartFramework() {
  backend::Start();
}

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= end) return condition();
    PumpOnce(kPollMs);
  }
  return true;
}

void RunFor(std::chrono::milliseconds duration) {
  RunUntil([] { return false; }, duration);
}

void After(std::chrono::milliseconds delay, std::function<void()> action) {
  Schedule(static_cast<UINT>(delay.count()), [action = std::move(action)] {
    action();
    return true;
  });
}

void When(std::function<bool()> condition, std::function<void()> action,
          std::chrono::milliseconds timeout, std::function<void()> onTimeout) {
  const auto end = Clock::now() + timeout;
  Schedule(kPollMs, [condition = std::move(condition), action = std::move(action),
                     onTimeout = std::move(onTimeout), end] {
    if (condition()) {
      action();
      return true;
    }
    if (Clock::now() >= end) {
      if (onTimeout) onTimeout();
      return true;
    }
    return false;
  });
}

std::vector<MessageBoxInfo> OpenMessageBoxes() {
  std::vector<MessageBoxInfo> infos;
  for (HWND box : BoxWindows()) {
    MessageBoxInfo info;
    info.caption = TextOf(box);
    for (HWND child : Children(box)) {
      if (!IsWindowVisible(child)) continue;
      const std::string kind = ClassName(child);
      const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
      if (kind == "Button") {
        info.buttons.push_back(TextOf(child));
      } else if (kind == "Static") {
        const LONG_PTR type = style & SS_TYPEMASK;
        if (type == SS_ICON || type == SS_BITMAP) {
          if (SendMessageW(child, STM_GETIMAGE, type == SS_ICON ? IMAGE_ICON : IMAGE_BITMAP, 0) !=
              0) {
            info.hasIcon = true;
          }
        } else if (info.text.empty()) {
          info.text = TextOf(child);
        }
      }
    }
    info.hasWindowIcon = SendMessageW(box, WM_GETICON, ICON_SMALL, 0) != 0 ||
                         SendMessageW(box, WM_GETICON, ICON_BIG, 0) != 0;
    info.visible = IsWindowVisible(box) != FALSE;
    info.owner = win32layer::WindowOf(GetWindow(box, GW_OWNER));
    infos.push_back(std::move(info));
  }
  return infos;
}

bool PressMessageBoxOk() {
  const std::vector<HWND> boxes = BoxWindows();
  if (boxes.empty()) return false;
  HWND box = boxes.back();
  HWND ok = GetDlgItem(box, IDOK);
  SendMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  return true;
}

bool PressKeyOnTopMessageBox(Key key) {
  const std::vector<HWND> boxes = BoxWindows();
  if (boxes.empty()) return false;
  HWND box = boxes.back();
  HWND target = KeyTarget(box);
  const UINT vk = VirtualKey(key);
  MSG msg{};
  msg.hwnd = target;
  msg.message = WM_KEYDOWN;
  msg.wParam = vk;
  msg.lParam = 1 | static_cast<LPARAM>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
  // As the box's own loop handles its keys.
  if (!IsDialogMessageW(box, &msg)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

std::vector<CDialog*> OpenDialogs() {
  return backend::ModalStack();
}

bool Click(CWnd* window, Point point, MouseButton button) {
  auto [target, screen] = Target(window, point);
  if (target == nullptr) return false;
  if (!TakesInput(target)) return true;
  const Buttons b = ButtonsOf(button);
  SendMouse(target, b.down, b.flag, screen);
  if (IsWindow(target)) SendMouse(target, b.up, 0, screen);
  return true;
}

bool DoubleClick(CWnd* window, Point point, MouseButton button) {
  auto [target, screen] = Target(window, point);
  if (target == nullptr) return false;
  if (!TakesInput(target)) return true;
  const Buttons b = ButtonsOf(button);
  SendMouse(target, b.down, b.flag, screen);
  if (IsWindow(target)) SendMouse(target, b.up, 0, screen);
  if (IsWindow(target)) SendMouse(target, b.dblclk, b.flag, screen);
  if (IsWindow(target)) SendMouse(target, b.up, 0, screen);
  return true;
}

bool PressKey(CWnd* window, Key key, unsigned modifiers) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return false;
  HWND target = window->impl()->role == WindowRole::control ? hwnd : KeyTarget(hwnd);
  SendKey(target, VirtualKey(key), modifiers);
  return true;
}

bool TypeText(CWnd* edit, std::string_view text) {
  HWND hwnd = HandleOf(edit);
  if (hwnd == nullptr || ClassName(hwnd) != "Edit") return false;
  // As the keyboard gives it: a character message per UTF-16 unit at the cursor.
  for (wchar_t c : win32::Wide(text)) SendMessageW(hwnd, WM_CHAR, c, 1);
  return true;
}

bool ClickControl(CWnd* control) {
  HWND hwnd = HandleOf(control);
  if (hwnd == nullptr) return false;
  RECT r{};
  GetClientRect(hwnd, &r);
  return Click(control, {r.right / 2, r.bottom / 2});
}

bool RequestClose(CWnd* window) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return false;
  // What the close box gives, once the window manager asks.
  SendMessageW(GetAncestor(hwnd, GA_ROOT), WM_SYSCOMMAND, SC_CLOSE, 0);
  return true;
}

Rect ScreenRect(const CWnd* window) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return {};
  RECT r{};
  GetClientRect(hwnd, &r);
  POINT at{0, 0};
  ClientToScreen(hwnd, &at);
  return {at.x, at.y, at.x + r.right, at.y + r.bottom};
}

Rect FrameRect(const CWnd* window) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return {};
  RECT r{};
  GetWindowRect(GetAncestor(hwnd, GA_ROOT), &r);
  return {r.left, r.top, r.right, r.bottom};
}

Rect ControlRect(const CWnd* control) {
  HWND hwnd = HandleOf(control);
  if (hwnd == nullptr) return {};
  RECT r{};
  GetWindowRect(hwnd, &r);
  MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right, r.bottom};
}

Rect AvailableScreenRect(const CWnd* window) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  HMONITOR monitor = MonitorFromWindow(HandleOf(window), MONITOR_DEFAULTTOPRIMARY);
  if (monitor == nullptr || !GetMonitorInfoW(monitor, &info)) return {};
  return {info.rcWork.left, info.rcWork.top, info.rcWork.right, info.rcWork.bottom};
}

namespace {

// The family name (name id 1) of the font selected into dc, in its Windows English record, from
// the font's own naming table.
std::string EnglishFamilyName(HDC dc) {
  constexpr DWORD kNameTable = 0x656D616E;  // "name", as the platform orders the tag's bytes
  const DWORD size = GetFontData(dc, kNameTable, 0, nullptr, 0);
  if (size == GDI_ERROR || size < 6) return {};
  std::vector<unsigned char> table(size);
  if (GetFontData(dc, kNameTable, 0, table.data(), size) != size) return {};
  auto u16 = [&](std::size_t at) {
    return at + 1 < table.size() ? static_cast<unsigned>(table[at] << 8 | table[at + 1]) : 0u;
  };
  const unsigned count = u16(2);
  const unsigned strings = u16(4);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t record = 6 + 12 * static_cast<std::size_t>(i);
    if (record + 12 > table.size()) break;
    const unsigned platform = u16(record), encoding = u16(record + 2), language = u16(record + 4);
    const unsigned nameId = u16(record + 6), length = u16(record + 8), offset = u16(record + 10);
    if (platform != 3 || encoding != 1 || language != 0x0409 || nameId != 1) continue;
    const std::size_t start = strings + static_cast<std::size_t>(offset);
    if (start + length > table.size()) break;
    std::wstring name;
    for (std::size_t at = start; at + 1 < start + length; at += 2) {
      name += static_cast<wchar_t>(u16(at));
    }
    return win32::Utf8(name);
  }
  return {};
}

}  // namespace

std::string FontFamily(const CWnd* window) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return {};
  auto* font = reinterpret_cast<HFONT>(SendMessageW(hwnd, WM_GETFONT, 0, 0));
  HDC dc = GetDC(hwnd);
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  // The face actually drawn with: a substitute's own name, not the one asked for, as the
  // font's naming table gives it in English.
  const std::string family = EnglishFamilyName(dc);
  if (old != nullptr) SelectObject(dc, old);
  ReleaseDC(hwnd, dc);
  return family;
}

std::string DisplayedText(const CWnd* control) {
  HWND hwnd = HandleOf(control);
  if (hwnd == nullptr) return {};
  const std::string text = TextOf(hwnd);
  if (ClassName(hwnd) == "Edit") {
    const auto mask = static_cast<wchar_t>(SendMessageW(hwnd, EM_GETPASSWORDCHAR, 0, 0));
    if (mask != 0) {
      const std::size_t count = win32::Wide(text).size();
      return win32::Utf8(std::wstring(count, mask));
    }
  }
  return text;
}

bool IsMasked(const CWnd* edit) {
  HWND hwnd = HandleOf(edit);
  return hwnd != nullptr && ClassName(hwnd) == "Edit" &&
         SendMessageW(hwnd, EM_GETPASSWORDCHAR, 0, 0) != 0;
}

bool HasFocus(const CWnd* control) {
  HWND hwnd = HandleOf(control);
  if (hwnd == nullptr) return false;
  // The focus that the window shows when it is the active one: another program's window (a
  // test running beside this one on the same display) may have taken the activation, and with
  // it this thread's focus; the dialog gives it back to the control it had when activated again.
  HWND top = GetAncestor(hwnd, GA_ROOT);
  if (GetActiveWindow() != top) {
    SetForegroundWindow(top);
    SetActiveWindow(top);
  }
  return GetFocus() == hwnd;
}

bool HasCloseButton(const CWnd* window) {
  HWND hwnd = HandleOf(window);
  return hwnd != nullptr && (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_SYSMENU) &&
         (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
}

const CWnd* OwnerOf(const CWnd* window) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return nullptr;
  return win32layer::WindowOf(GetWindow(hwnd, GW_OWNER));
}

namespace {

// What the window shows on the screen, painted up to date, in a 32-bit top-down image.
bool Capture(HWND hwnd, int& width, int& height, std::vector<std::uint32_t>& pixels) {
  RECT r{};
  GetClientRect(hwnd, &r);
  width = r.right;
  height = r.bottom;
  if (width <= 0 || height <= 0) return false;
  RedrawWindow(hwnd, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  HDC window = GetDC(hwnd);
  HDC memory = CreateCompatibleDC(window);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(window, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (bitmap != nullptr && bits != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    ok = BitBlt(memory, 0, 0, width, height, window, 0, 0, SRCCOPY) != FALSE;
    GdiFlush();
    pixels.assign(static_cast<const std::uint32_t*>(bits),
                  static_cast<const std::uint32_t*>(bits) +
                      static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    SelectObject(memory, old);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(hwnd, window);
  return ok;
}

}  // namespace

std::optional<unsigned> PaintedPixel(const CWnd* window, Point point) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return std::nullopt;
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  if (!Capture(hwnd, width, height, pixels)) return std::nullopt;
  if (point.x < 0 || point.y < 0 || point.x >= width || point.y >= height) return std::nullopt;
  return pixels[static_cast<std::size_t>(point.y) * width + point.x] & 0xFFFFFFu;
}

bool SaveWindowPicture(const CWnd* window, const std::string& path) {
  HWND hwnd = HandleOf(window);
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  if (hwnd == nullptr || !Capture(hwnd, width, height, pixels)) return false;
  // A BMP, the platform's own picture format (the layer has no PNG writer on this platform).
  std::ofstream out(std::filesystem::path(win32::Wide(path)), std::ios::binary);
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t dataSize = static_cast<std::uint32_t>(width * height * 4);
  out.write("BM", 2);
  put(14 + 40 + dataSize, 4);
  put(0, 4);
  put(14 + 40, 4);
  put(40, 4);
  put(static_cast<std::uint32_t>(width), 4);
  put(static_cast<std::uint32_t>(-height), 4);
  put(1, 2);
  put(32, 2);
  put(0, 4);
  put(dataSize, 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  out.write(reinterpret_cast<const char*>(pixels.data()), dataSize);
  return out.good();
}

bool IsSystemMenuOpen(const CWnd* window) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return false;
  // The platform's menu runs a loop of its own: once asked for, it opens when the loop next
  // turns. Asked for counts as open here.
  return window->impl()->systemMenuOpen || IsSystemMenuPending(hwnd);
}

bool ChooseSystemMenuEntry(CWnd* window, unsigned command) {
  CMenu* menu = window != nullptr ? window->GetSystemMenu(false) : nullptr;
  if (menu == nullptr || !static_cast<SystemMenu*>(menu)->HasCommand(command)) return false;
  CloseSystemMenu(window);
  PostMessageW(HandleOf(window), WM_SYSCOMMAND, command, 0);
  return true;
}

void CloseSystemMenu(CWnd* window) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr) return;
  MSG msg;
  for (int i = 0; i < 16 && IsSystemMenuPending(hwnd); ++i) {
    if (!PeekMessageW(&msg, hwnd, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_REMOVE)) {
      PeekMessageW(&msg, hwnd, WM_SYSCHAR, WM_SYSCHAR, PM_REMOVE);
    }
  }
  if (window->impl()->systemMenuOpen) EndMenu();
}

bool IsTimerArmed(const CWnd* window, unsigned id) {
  return window != nullptr && window->impl()->timers.count(id) != 0;
}

std::optional<int> TimerPeriodMs(const CWnd* window, unsigned id) {
  if (!IsTimerArmed(window, id)) return std::nullopt;
  return static_cast<int>(window->impl()->timers.at(id));
}

bool InNetworkWait() {
  return win32layer::InNetworkWait();
}

NetworkWaitHooks LayerNetworkWaitHooks() {
  return {win32layer::BeginNetworkWait, win32layer::PumpNetworkWait, win32layer::EndNetworkWait};
}

FontMeasure MeasureFont(std::string_view family, int pointSize) {
  HDC dc = GetDC(nullptr);
  HFONT font =
      CreateFontW(-MulDiv(pointSize, GetDeviceCaps(dc, LOGPIXELSY), 72), 0, 0, 0, FW_NORMAL, FALSE,
                  FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                  DEFAULT_QUALITY, DEFAULT_PITCH, win32::Wide(family).c_str());
  HGDIOBJ old = SelectObject(dc, font);
  const std::wstring letters = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE size{};
  GetTextExtentPoint32W(dc, letters.c_str(), static_cast<int>(letters.size()), &size);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  DeleteObject(font);
  ReleaseDC(nullptr, dc);
  return {static_cast<int>(size.cx), static_cast<int>(metrics.tmHeight)};
}

namespace {

// A static text as the platform draws it: "&&" as "&", a single "&" dropped, unless SS_NOPREFIX.
std::string WithoutPrefixes(const std::string& text, LONG_PTR style) {
  if (style & SS_NOPREFIX) return text;
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        shown += '&';
        ++i;
      }
      continue;
    }
    shown += text[i];
  }
  return shown;
}

}  // namespace

std::vector<ShownControl> ShownControls(const CWnd* window) {
  std::vector<ShownControl> shown;
  if (window == nullptr) return shown;
  for (const auto& control : window->impl()->controls) {
    const CWnd::Impl* c = control->impl();
    ShownControl info;
    info.kind = c->kind;
    HWND hwnd = c->hwnd;
    const LONG_PTR style = hwnd != nullptr ? GetWindowLongPtrW(hwnd, GWL_STYLE) : 0;
    switch (c->kind) {
      case ControlKind::staticText:
        info.text = WithoutPrefixes(TextOf(hwnd), style);
        break;
      case ControlKind::staticIcon:
        info.showsPicture = SendMessageW(hwnd, STM_GETICON, 0, 0) != 0;
        break;
      case ControlKind::staticBitmap:
        info.showsPicture = SendMessageW(hwnd, STM_GETIMAGE, IMAGE_BITMAP, 0) != 0;
        break;
      case ControlKind::pushButton:
        info.text = TextOf(hwnd);
        info.isDefault = (style & 0xF) == BS_DEFPUSHBUTTON;
        break;
      case ControlKind::checkBox:
        info.text = TextOf(hwnd);
        break;
      case ControlKind::edit:
        info.text = DisplayedText(control.get());
        break;
    }
    shown.push_back(std::move(info));
  }
  return shown;
}

}  // namespace tovik::test
