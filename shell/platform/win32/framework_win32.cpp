// The window framework on the Win32 API: dialogs from in-memory templates, a dialog procedure
// feeding the message maps, modal runs with their owners disabled, message boxes, window
// timers, the system menu, the network wait's window side and the application object.
#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/connection.h"
#include "shell/platform/sockets.h"
#include "shell/platform/win32/window_win32.h"

namespace tovik {

namespace win32 {

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
  if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(std::max(length, 0)), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  }
  return bytes;
}

}  // namespace win32

using win32::Utf8;
using win32::Wide;

namespace {

// The platform's bounds on a window timer's period.
constexpr std::uint32_t kMinTimerPeriodMs = USER_TIMER_MINIMUM;
constexpr std::uint32_t kMaxTimerPeriodMs = USER_TIMER_MAXIMUM;

constexpr std::size_t kMaxWindowTextBytes = 254;
constexpr std::size_t kMaxErrorDetailBytes = 200;
// Messages handled per turn of a network wait: painting only, so a few are plenty.
constexpr int kMaxMessagesPerPump = 64;
// Japanese, the templates' language.
constexpr BYTE kShiftJisCharset = SHIFTJIS_CHARSET;

CWinApp* g_app = nullptr;
std::vector<CDialog*> g_modalStack;
int g_waitDepth = 0;

// The first bytes of text, at most max, never ending inside a UTF-8 sequence.
std::string CapUtf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

std::string ExecutableStem() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "tovik";
  return Utf8(std::filesystem::path(path).stem().wstring());
}

std::string TextOf(HWND hwnd) {
  if (hwnd == nullptr) return {};
  const int length = GetWindowTextLengthW(hwnd);
  if (length <= 0) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = ::GetWindowTextW(hwnd, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return Utf8(text);
}

CWnd* TopWindowOf(const CWnd* window) {
  if (window == nullptr) return nullptr;
  CWnd::Impl* impl = window->impl();
  if (impl->role == WindowRole::control) return impl->dialog;
  return const_cast<CWnd*>(window);
}

bool HasOpenWindow(const CWnd* window) {
  return window != nullptr && window->impl()->hwnd != nullptr;
}

// The owner of a box or dialog made for `window`: that window, else the main window, else none.
CWnd* ResolveOwner(const CWnd* window, const CWnd* self) {
  CWnd* owner = TopWindowOf(window);
  if (owner != nullptr && owner != self && HasOpenWindow(owner)) return owner;
  CWnd* main = AfxGetMainWnd();
  if (main != nullptr && main != self && HasOpenWindow(main)) return main;
  return nullptr;
}

HWND HandleOf(const CWnd* window) {
  return window != nullptr ? window->impl()->hwnd : nullptr;
}

// Runs a call the way the dispatch boundary runs handlers: errors go to the application. No
// error may unwind through the platform's frames.
void ReportHandlerError(const std::exception& error, const Message& message) {
  try {
    if (g_app != nullptr) {
      g_app->ProcessWndProcException(error, message);
    } else {
      CWinApp fallback;
      fallback.ProcessWndProcException(error, message);
    }
  } catch (...) {
    std::terminate();
  }
}

template <class Fn>
void CallGuarded(const Message& message, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    ReportHandlerError(error, message);
  } catch (...) {
    ReportHandlerError(std::runtime_error("unknown error"), message);
  }
}

void SendCommand(CWnd* window, unsigned id) {
  Message message{Msg::Command, id};
  window->Dispatch(message);
}

void SendSysCommand(CWnd* window, unsigned command, LPARAM lParam = 0) {
  Message message{Msg::SysCommand, command, lParam};
  window->Dispatch(message);
}

// ---- dialog templates in memory ----

// Builds the platform's in-memory template (DLGTEMPLATEEX for the extended form, DLGTEMPLATE
// otherwise) from our template data. The window is made hidden: it is shown once centred.
class TemplateWriter {
 public:
  void Word(std::uint16_t v) {
    bytes_.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  void Dword(std::uint32_t v) {
    Word(static_cast<std::uint16_t>(v & 0xFFFF));
    Word(static_cast<std::uint16_t>(v >> 16));
  }
  void Short(int v) { Word(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))); }
  void Byte(std::uint8_t v) { bytes_.push_back(v); }
  void Text(std::string_view utf8) {
    for (wchar_t c : Wide(utf8)) Word(static_cast<std::uint16_t>(c));
    Word(0);
  }
  void Ordinal(std::uint16_t value) {
    Word(0xFFFF);
    Word(value);
  }
  void AlignDword() {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
  }
  std::uint16_t* Data() { return reinterpret_cast<std::uint16_t*>(bytes_.data()); }
  std::vector<std::uint16_t> Finish() {
    AlignDword();
    std::vector<std::uint16_t> words(bytes_.size() / 2);
    std::memcpy(words.data(), bytes_.data(), bytes_.size());
    return words;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

std::uint16_t ClassOrdinal(ControlKind kind) {
  switch (kind) {
    case ControlKind::pushButton:
    case ControlKind::checkBox:
      return 0x0080;  // button
    case ControlKind::edit:
      return 0x0081;
    case ControlKind::staticText:
    case ControlKind::staticIcon:
    case ControlKind::staticBitmap:
      break;
  }
  return 0x0082;  // static
}

// Words, so the template is WORD-aligned as the platform needs.
std::vector<std::uint16_t> BuildTemplate(const DialogTemplate& t) {
  TemplateWriter w;
  const std::uint32_t style = t.style & ~static_cast<std::uint32_t>(WS_VISIBLE);
  const auto count = static_cast<std::uint16_t>(t.controls.size());
  if (t.extended) {
    w.Word(1);       // version
    w.Word(0xFFFF);  // the extended form
    w.Dword(0);      // help id
    w.Dword(t.exStyle);
    w.Dword(style);
  } else {
    w.Dword(style);
    w.Dword(t.exStyle);
  }
  w.Word(count);
  w.Short(t.x);
  w.Short(t.y);
  w.Short(t.cx);
  w.Short(t.cy);
  w.Word(0);  // no menu
  w.Word(0);  // the dialog class
  w.Text(t.caption);
  if (t.style & DS_SETFONT) {
    w.Word(static_cast<std::uint16_t>(t.pointSize > 0 ? t.pointSize : 9));
    if (t.extended) {
      w.Word(FW_NORMAL);
      w.Byte(0);  // not italic
      w.Byte(kShiftJisCharset);
    }
    w.Text(t.fontName);
  }
  for (const ControlTemplate& c : t.controls) {
    w.AlignDword();
    if (t.extended) {
      w.Dword(0);  // help id
      w.Dword(0);  // extended style
      w.Dword(c.style);
    } else {
      w.Dword(c.style);
      w.Dword(0);
    }
    w.Short(c.x);
    w.Short(c.y);
    w.Short(c.cx);
    w.Short(c.cy);
    if (t.extended) {
      w.Dword(static_cast<std::uint32_t>(c.id));
    } else {
      w.Word(static_cast<std::uint16_t>(c.id));
    }
    w.Ordinal(ClassOrdinal(c.kind));
    // Pictures get their image once made: the program carries them as data, not as resources.
    const bool picture = c.kind == ControlKind::staticIcon || c.kind == ControlKind::staticBitmap;
    w.Text(picture ? std::string_view() : c.text);
    w.Word(0);  // no creation data
  }
  return w.Finish();
}

// ---- owners and placement ----

void DisableOwner(CWnd::Impl& d) {
  HWND owner = HandleOf(d.owner);
  if (owner == nullptr || !::IsWindowEnabled(owner)) return;
  // A disabled window takes no input, its system menu included (disabling cancels its menu).
  EnableWindow(owner, FALSE);
  d.ownerDisabled = true;
}

void EndModalOwnership(CWnd::Impl& d) {
  if (!d.ownerDisabled) return;
  d.ownerDisabled = false;
  if (HWND owner = HandleOf(d.owner)) EnableWindow(owner, TRUE);
}

RECT WorkAreaOf(HWND hwnd) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY);
  if (monitor != nullptr && GetMonitorInfoW(monitor, &info)) return info.rcWork;
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  return area;
}

// Centres a window over its owner, or in the work area of the screen, and keeps it on the screen.
void PlaceWindow(HWND hwnd, HWND owner) {
  const RECT area = WorkAreaOf(owner != nullptr ? owner : hwnd);
  RECT frame{};
  GetWindowRect(hwnd, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT centreOf = area;
  if (owner != nullptr && ::IsWindowVisible(owner)) GetWindowRect(owner, &centreOf);
  int left = centreOf.left + (centreOf.right - centreOf.left - width) / 2;
  int top = centreOf.top + (centreOf.bottom - centreOf.top - height) / 2;
  left =
      std::max(std::min(left, static_cast<int>(area.right) - width), static_cast<int>(area.left));
  top = std::max(std::min(top, static_cast<int>(area.bottom) - height), static_cast<int>(area.top));
  SetWindowPos(hwnd, nullptr, left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void FocusFirstTabStop(HWND hwnd) {
  for (HWND child = GetWindow(hwnd, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    const LONG_PTR style = GetWindowLongPtrW(child, GWL_STYLE);
    if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) {
      SetFocus(child);
      return;
    }
  }
  SetFocus(hwnd);
}

// ---- the dialog procedure ----

// The controls of a freshly made dialog, in template order, with their pictures.
void AttachControls(CWnd& window, const DialogTemplate& t) {
  CWnd::Impl& d = *window.impl();
  HWND child = GetWindow(d.hwnd, GW_CHILD);
  for (const ControlTemplate& c : t.controls) {
    if (child == nullptr) break;
    auto control = std::make_unique<CWnd>();
    CWnd::Impl& ci = *control->impl();
    ci.role = WindowRole::control;
    ci.kind = c.kind;
    ci.id = c.id;
    ci.style = c.style;
    ci.dialog = &window;
    ci.hwnd = child;
    if (c.kind == ControlKind::staticIcon) {
      if (Icon* icon = LoadAppIcon(c.imageId)) {
        SendMessageW(child, STM_SETICON, reinterpret_cast<WPARAM>(IconHandle(icon)), 0);
      }
    } else if (c.kind == ControlKind::staticBitmap) {
      ci.templateBitmap = LoadBuiltinBitmap(c.imageId);
      ci.bitmap = ci.templateBitmap.get();
      if (ci.bitmap != nullptr) {
        SendMessageW(child, STM_SETIMAGE, IMAGE_BITMAP,
                     reinterpret_cast<LPARAM>(BitmapHandle(ci.bitmap)));
      }
    }
    d.controls.push_back(std::move(control));
    child = GetWindow(child, GW_HWNDNEXT);
  }
}

INT_PTR DispatchNative(CWnd* window, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  CWnd::Impl& d = *window->impl();
  struct Native {
    CWnd::Impl& d;
    UINT msg;
    WPARAM w;
    LPARAM l;
    UINT savedMsg = d.nativeMessage;
    WPARAM savedW = d.nativeW;
    LPARAM savedL = d.nativeL;
    Native(CWnd::Impl& impl, UINT m, WPARAM wp, LPARAM lp) : d(impl), msg(m), w(wp), l(lp) {
      d.nativeMessage = m;
      d.nativeW = wp;
      d.nativeL = lp;
    }
    ~Native() {
      d.nativeMessage = savedMsg;
      d.nativeW = savedW;
      d.nativeL = savedL;
    }
  } native(d, msg, wParam, lParam);
  const Point at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  switch (msg) {
    case WM_SYSCOMMAND: {
      // A disabled window takes no menu choice (one made while a box opened is dropped).
      if (!::IsWindowEnabled(hwnd)) return TRUE;
      SendSysCommand(window, static_cast<unsigned>(wParam), lParam);
      return TRUE;
    }
    case WM_CLOSE:
      // A close request from outside becomes the close command, as the close box gives it.
      if (::IsWindowEnabled(hwnd)) SendSysCommand(window, SC_CLOSE);
      return TRUE;
    case WM_PAINT: {
      d.inPaint = true;
      d.painted = false;
      Message message{Msg::Paint};
      window->Dispatch(message);
      d.inPaint = false;
      if (!d.painted) ValidateRect(hwnd, nullptr);
      return TRUE;
    }
    case WM_QUERYDRAGICON: {
      Message message{Msg::QueryDragIcon};
      window->Dispatch(message);
      return static_cast<INT_PTR>(
          reinterpret_cast<std::intptr_t>(IconHandle(reinterpret_cast<Icon*>(message.result))));
    }
    case WM_TIMER: {
      // No tick of an id after KillTimer, also not one the queue still held.
      if (d.timers.find(static_cast<unsigned>(wParam)) == d.timers.end()) return TRUE;
      Message message{Msg::Timer, wParam};
      window->Dispatch(message);  // may run nested loops
      return TRUE;
    }
    case WM_RBUTTONDOWN: {
      Message message{Msg::RButtonDown, wParam, 0, at};
      window->Dispatch(message);
      return TRUE;
    }
    case WM_LBUTTONDBLCLK: {
      Message message{Msg::LButtonDblClk, wParam, 0, at};
      window->Dispatch(message);
      return TRUE;
    }
    case WM_MBUTTONDOWN:
      // The middle button opens the system menu, as the program's help says.
      if (d.windowStyle & WS_SYSMENU) win32layer::OpenSystemMenu(window);
      return TRUE;
    case WM_CONTEXTMENU:
      // The menu key and Shift+F10 (a context menu from the keyboard) open the system menu.
      if (lParam == -1 && (d.windowStyle & WS_SYSMENU)) {
        win32layer::OpenSystemMenu(window);
        return TRUE;
      }
      return FALSE;
    case WM_SHOWWINDOW:
      // The framework sends the show message itself, once, before the window first shows.
      return FALSE;
    case WM_COMMAND: {
      // Commands are the clicks of buttons, the dialog keys and menu choices; an edit's
      // notifications are none.
      if (lParam != 0 && HIWORD(wParam) != BN_CLICKED) return FALSE;
      SendCommand(window, LOWORD(wParam));
      return TRUE;
    }
    case WM_INITMENUPOPUP:
      if (HIWORD(lParam)) d.systemMenuOpen = true;
      return FALSE;
    case WM_UNINITMENUPOPUP:
    case WM_EXITMENULOOP:
      d.systemMenuOpen = false;
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR CALLBACK DialogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    auto* window = reinterpret_cast<CDialog*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
    CWnd::Impl& d = *window->impl();
    d.hwnd = hwnd;
    if (const DialogTemplate* t = FindDialogTemplate(window->TemplateId())) {
      AttachControls(*window, *t);
    }
    if (d.bigIcon != nullptr) SendMessageW(hwnd, WM_SETICON, ICON_BIG, (LPARAM)d.bigIcon);
    if (d.smallIcon != nullptr) SendMessageW(hwnd, WM_SETICON, ICON_SMALL, (LPARAM)d.smallIcon);
    bool focusFirst = true;
    const Message init{Msg::InitDialog};
    CallGuarded(init, [&] { focusFirst = window->OnInitDialog(); });
    d.focusFirst = focusFirst;
    return FALSE;  // the focus is set once the window shows
  }
  CWnd* window = win32layer::WindowOf(hwnd);
  if (window == nullptr) return FALSE;
  CWnd::Impl& d = *window->impl();
  if (d.inDefault > 0) return FALSE;  // default processing asked for the platform's handling
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return FALSE;
  }
  INT_PTR result = FALSE;
  const Message boundary{Msg::Command};
  CallGuarded(boundary, [&] { result = DispatchNative(window, hwnd, msg, wParam, lParam); });
  return result;
}

void RunModalLoop(CWnd::Impl& d) {
  MSG msg;
  while (!d.ended) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));  // for the outer loops
      break;
    }
    win32layer::RouteMessage(msg);
  }
}

int RunMessageBox(const CWnd* at, std::string_view text, std::string_view caption) {
  win32layer::StartFramework();
  CWnd* owner = ResolveOwner(at, nullptr);
  // The platform's box: modal over its owner (disabled meanwhile), one OK button, no icon. Its
  // own loop delivers ticks to our windows.
  MessageBoxW(HandleOf(owner), Wide(text).c_str(), Wide(caption).c_str(), MB_OK);
  return IDOK;
}

LRESULT CALLBACK HelperProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, msg, wParam, lParam);
}

}  // namespace

// ---- loop services ----

namespace win32layer {

HINSTANCE Instance() {
  return GetModuleHandleW(nullptr);
}

void StartFramework() {
  static bool started = false;
  if (started) return;
  started = true;
  WNDCLASSW helper{};
  helper.lpfnWndProc = HelperProc;
  helper.hInstance = Instance();
  helper.lpszClassName = L"TovikHelper";
  RegisterClassW(&helper);
  SetNetworkWaitHooks({BeginNetworkWait, PumpNetworkWait, EndNetworkWait});
}

CWnd* WindowOf(HWND hwnd) {
  if (hwnd == nullptr) return nullptr;
  if (reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hwnd, DWLP_DLGPROC)) != DialogProc) {
    return nullptr;
  }
  return reinterpret_cast<CWnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

const std::vector<CDialog*>& ModalStack() {
  return g_modalStack;
}

void RouteMessage(MSG& msg) {
  CDialog* top = g_modalStack.empty() ? nullptr : g_modalStack.back();
  HWND dialog = HandleOf(top);
  if (dialog != nullptr && msg.hwnd != nullptr &&
      (msg.hwnd == dialog || IsChild(dialog, msg.hwnd))) {
    // F1 asks for help, as the framework's accelerator does.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_F1 && GetKeyState(VK_MENU) >= 0 &&
        GetKeyState(VK_CONTROL) >= 0 && GetKeyState(VK_SHIFT) >= 0) {
      if (::IsWindowEnabled(dialog)) SendCommand(top, ID_HELP);
      return;
    }
    // The menu key and Shift+F10 ask for the context menu, once (the platform would also
    // start its menu mode when F10 is released).
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    if (((msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && msg.wParam == VK_F10 &&
         shift) ||
        (msg.message == WM_KEYDOWN && msg.wParam == VK_APPS)) {
      SendMessageW(msg.hwnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(msg.hwnd), -1);
      return;
    }
    if (msg.message == WM_KEYUP && msg.wParam == VK_APPS) return;
    if (IsDialogMessageW(dialog, &msg)) return;
  }
  TranslateMessage(&msg);
  DispatchMessageW(&msg);
}

void OpenSystemMenu(CWnd* window) {
  HWND hwnd = HandleOf(window);
  if (hwnd == nullptr || !::IsWindowEnabled(hwnd) || window->impl()->systemMenuOpen) return;
  MSG pending;
  if (PeekMessageW(&pending, hwnd, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_NOREMOVE) &&
      (pending.wParam & 0xFFF0) == SC_KEYMENU) {
    return;  // asked for once already
  }
  // As Alt+Space opens it: the platform's own menu loop, after this message is done.
  PostMessageW(hwnd, WM_SYSCOMMAND, SC_KEYMENU, VK_SPACE);
}

bool InNetworkWait() {
  return g_waitDepth > 0;
}

void BeginNetworkWait() {
  ++g_waitDepth;
}

// Keeps the windows painted and nothing else: no input, no posted message, no tick is taken
// from the queue. A window timer that falls due meanwhile stays pending there (the platform
// keeps at most one tick per timer) and arrives when a loop runs again.
void PumpNetworkWait() {
  MSG msg;
  for (int i = 0; i < kMaxMessagesPerPump; ++i) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT | PM_QS_SENDMESSAGE)) break;
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    DispatchMessageW(&msg);
  }
}

void EndNetworkWait() {
  if (g_waitDepth > 0) --g_waitDepth;
}

}  // namespace win32layer

// ---- system menu ----

void SystemMenu::AppendSeparator() {
  AppendMenuW(Menu(), MF_SEPARATOR, 0, nullptr);
}

void SystemMenu::AppendString(unsigned command, std::string_view text) {
  AppendMenuW(Menu(), MF_STRING, command, Wide(text).c_str());
}

std::vector<std::string> SystemMenu::Entries() const {
  std::vector<std::string> texts;
  HMENU menu = Menu();
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_FTYPE | MIIM_STRING;
    wchar_t text[256] = {};
    info.dwTypeData = text;
    info.cch = 255;
    if (!GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info)) continue;
    texts.push_back((info.fType & MFT_SEPARATOR) ? std::string("-") : Utf8(text));
  }
  return texts;
}

bool SystemMenu::HasCommand(unsigned command) const {
  return GetMenuState(Menu(), command, MF_BYCOMMAND) != static_cast<UINT>(-1);
}

// ---- CWnd ----

CWnd::CWnd() : impl_(std::make_unique<Impl>(this)) {}

CWnd::~CWnd() {
  if (impl_->role == WindowRole::dialog && impl_->hwnd != nullptr) {
    SetWindowLongPtrW(impl_->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(impl_->hwnd);
  }
}

const MessageMap& CWnd::ThisMessageMap() {
  static const MessageMap map{nullptr, {}};
  return map;
}

const MessageMap& CWnd::GetMessageMap() const {
  return ThisMessageMap();
}

CWnd* CWnd::GetDlgItem(int id) const {
  for (const auto& control : impl_->controls) {
    if (control->impl_->id == id) return control.get();
  }
  return nullptr;
}

void CWnd::SetWindowText(std::string_view text) {
  if (impl_->hwnd == nullptr) return;
  if (impl_->role == WindowRole::control &&
      (impl_->kind == ControlKind::staticIcon || impl_->kind == ControlKind::staticBitmap)) {
    return;
  }
  ::SetWindowTextW(impl_->hwnd, Wide(text).c_str());
}

std::string CWnd::GetWindowText() const {
  return CapUtf8(TextOf(impl_->hwnd), kMaxWindowTextBytes);
}

void CWnd::SetCheck(int state) {
  if (impl_->kind != ControlKind::checkBox || impl_->hwnd == nullptr) return;
  SendMessageW(impl_->hwnd, BM_SETCHECK, state != 0 ? BST_CHECKED : BST_UNCHECKED, 0);
}

int CWnd::GetCheck() const {
  if (impl_->kind != ControlKind::checkBox || impl_->hwnd == nullptr) return 0;
  return SendMessageW(impl_->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED ? 1 : 0;
}

Bitmap* CWnd::SetBitmap(Bitmap* bitmap) {
  Impl& d = *impl_;
  if (d.role != WindowRole::control || d.kind != ControlKind::staticBitmap) return nullptr;
  Bitmap* previous = d.bitmap;
  d.bitmap = bitmap;
  if (d.hwnd != nullptr) {
    // The control takes the bitmap's size; the window clips it.
    SendMessageW(d.hwnd, STM_SETIMAGE, IMAGE_BITMAP,
                 reinterpret_cast<LPARAM>(BitmapHandle(bitmap)));
    InvalidateRect(d.hwnd, nullptr, TRUE);
  }
  return previous;
}

Bitmap* CWnd::GetBitmap() const {
  return impl_->bitmap;
}

int CWnd::MessageBox(std::string_view text, std::string_view caption, unsigned) {
  return RunMessageBox(this, text, caption);
}

void CWnd::SetTimer(unsigned id, std::uint32_t periodMs) {
  win32layer::StartFramework();
  // A period below the platform's least one gets that one, as zero does.
  const std::uint32_t period = std::clamp(periodMs, kMinTimerPeriodMs, kMaxTimerPeriodMs);
  impl_->timers[id] = period;
  if (impl_->hwnd != nullptr) ::SetTimer(impl_->hwnd, id, period, nullptr);
}

void CWnd::KillTimer(unsigned id) {
  impl_->timers.erase(id);
  if (impl_->hwnd != nullptr) ::KillTimer(impl_->hwnd, id);
}

void CWnd::SetIcon(Icon* icon, bool bigIcon) {
  Impl& d = *impl_;
  HICON handle = IconHandle(icon);
  (bigIcon ? d.bigIcon : d.smallIcon) = handle;
  if (d.hwnd == nullptr || d.role != WindowRole::dialog) return;
  SendMessageW(d.hwnd, WM_SETICON, bigIcon ? ICON_BIG : ICON_SMALL,
               reinterpret_cast<LPARAM>(handle));
}

bool CWnd::IsIconic() const {
  HWND top = HandleOf(TopWindowOf(this));
  return top != nullptr && ::IsIconic(top);
}

Rect CWnd::GetClientRect() const {
  RECT r{};
  if (impl_->hwnd == nullptr || !::GetClientRect(impl_->hwnd, &r)) return {};
  return {r.left, r.top, r.right, r.bottom};
}

bool CWnd::IsWindowEnabled() const {
  const Impl& d = *impl_;
  if (d.hwnd == nullptr) return false;
  if (d.role == WindowRole::control) {
    return ::IsWindowEnabled(d.hwnd) && d.dialog->IsWindowEnabled();
  }
  return ::IsWindowEnabled(d.hwnd) != FALSE;
}

bool CWnd::IsWindowVisible() const {
  return impl_->hwnd != nullptr && ::IsWindowVisible(impl_->hwnd);
}

std::string CWnd::GetCaption() const {
  if (impl_->hwnd == nullptr) return {};
  return GetWindowText();
}

CMenu* CWnd::GetSystemMenu(bool revert) {
  Impl& d = *impl_;
  if (d.role != WindowRole::dialog || d.hwnd == nullptr || !(d.windowStyle & WS_SYSMENU)) {
    return nullptr;
  }
  if (revert) {
    ::GetSystemMenu(d.hwnd, TRUE);
    d.systemMenu.reset();
    return nullptr;
  }
  if (!d.systemMenu) d.systemMenu = std::make_unique<SystemMenu>(d.hwnd);
  return d.systemMenu.get();
}

void CWnd::Default() {
  if (current_ != nullptr) DefaultProcessing(*current_);
}

void CWnd::Dispatch(Message& message) {
  Message* saved = current_;
  current_ = &message;
  CallGuarded(message, [&] {
    for (const MessageMap* map = &GetMessageMap(); map != nullptr; map = map->base) {
      for (const MessageMapEntry& entry : map->entries) {
        if (entry.msg != message.msg) continue;
        if (message.msg == Msg::Command && entry.command != message.wParam) continue;
        entry.handler(*this, message);
        return;
      }
    }
    DefaultProcessing(message);
  });
  current_ = saved;
}

void CWnd::DefaultProcessing(Message& message) {
  Impl& d = *impl_;
  HWND hwnd = HandleOf(TopWindowOf(this));
  switch (message.msg) {
    case Msg::SysCommand:
      if ((message.wParam & 0xFFF0) == SC_CLOSE) {
        SendCommand(this, IDCANCEL);
      } else if (hwnd != nullptr) {
        // The platform's own entries: minimise, move, the keyboard's menu, ...
        DefWindowProcW(hwnd, WM_SYSCOMMAND, message.wParam, message.lParam);
      }
      break;
    case Msg::Command:
      if (message.wParam == ID_HELP && g_app != nullptr) g_app->OnHelp();
      break;
    case Msg::QueryDragIcon:
      message.result = 0;
      break;
    case Msg::Paint:
      if (d.inPaint && !d.painted && hwnd != nullptr) {
        ++d.inDefault;
        DefDlgProcW(hwnd, WM_PAINT, 0, 0);
        --d.inDefault;
        d.painted = true;
      }
      break;
    case Msg::RButtonDown:
    case Msg::LButtonDblClk:
      if (hwnd != nullptr && d.nativeMessage != 0) {
        ++d.inDefault;
        DefDlgProcW(hwnd, d.nativeMessage, d.nativeW, d.nativeL);
        --d.inDefault;
      }
      break;
    default:
      break;
  }
}

// ---- CDialog ----

const MessageMap& CDialog::ThisMessageMap() {
  static const MessageMap map{&CWnd::ThisMessageMap(),
                              {
                                  OnCommand(IDOK, &CDialog::OnOK),
                                  OnCommand(IDCANCEL, &CDialog::OnCancel),
                              }};
  return map;
}

const MessageMap& CDialog::GetMessageMap() const {
  return ThisMessageMap();
}

CDialog::CDialog(int templateId, CWnd* parent) : templateId_(templateId), parent_(parent) {}

CDialog::~CDialog() {
  Impl& d = *impl();
  d.ended = true;
  EndModalOwnership(d);
  g_modalStack.erase(std::remove(g_modalStack.begin(), g_modalStack.end(), this),
                     g_modalStack.end());
}

int CDialog::DoModal() {
  win32layer::StartFramework();
  const DialogTemplate* t = FindDialogTemplate(templateId_);
  Impl& d = *impl();
  if (t == nullptr || d.hwnd != nullptr) return -1;
  CWnd* owner = ResolveOwner(parent_, this);
  if (parent_ == nullptr && AfxGetMainWnd() == this) owner = nullptr;
  d.role = WindowRole::dialog;
  d.windowStyle = t->style;
  d.owner = owner;
  d.ended = false;
  d.result = -1;
  g_modalStack.push_back(this);

  const std::vector<std::uint16_t> memory = BuildTemplate(*t);
  HWND hwnd = CreateDialogIndirectParamW(
      win32layer::Instance(), reinterpret_cast<LPCDLGTEMPLATEW>(memory.data()), HandleOf(owner),
      DialogProc, reinterpret_cast<LPARAM>(this));
  if (hwnd != nullptr && !d.ended) {
    // Armed before the window existed: the platform's timers start now.
    for (const auto& [id, period] : d.timers) ::SetTimer(hwnd, id, period, nullptr);
    PlaceWindow(hwnd, HandleOf(owner));
    DisableOwner(d);
    Message show{Msg::ShowWindow, 1, 0};
    Dispatch(show);
  }
  if (hwnd != nullptr && !d.ended) ShowWindow(hwnd, SW_SHOW);
  if (hwnd != nullptr && !d.ended) {
    SetForegroundWindow(hwnd);
    if (d.focusFirst) FocusFirstTabStop(hwnd);
    UpdateWindow(hwnd);
    RunModalLoop(d);
  }
  EndModalOwnership(d);  // before the window goes, so the owner is activated again
  const int result = hwnd != nullptr ? d.result : -1;
  d.controls.clear();
  d.systemMenu.reset();
  d.timers.clear();
  if (d.hwnd != nullptr) {
    SetWindowLongPtrW(d.hwnd, GWLP_USERDATA, 0);
    DestroyWindow(d.hwnd);
  }
  d.hwnd = nullptr;
  d.role = WindowRole::none;
  d.owner = nullptr;
  g_modalStack.erase(std::remove(g_modalStack.begin(), g_modalStack.end(), this),
                     g_modalStack.end());
  return result;
}

void CDialog::EndDialog(int result) {
  Impl& d = *impl();
  d.result = result;
  d.ended = true;
  EndModalOwnership(d);
  // A menu of the window runs a loop of its own: it closes with the window.
  if (d.systemMenuOpen) EndMenu();
  if (d.hwnd != nullptr) ShowWindow(d.hwnd, SW_HIDE);
  // Wakes the modal loop, which looks at the flag once it has a message.
  if (d.hwnd != nullptr) PostMessageW(d.hwnd, WM_NULL, 0, 0);
}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnOK() {
  if (!UpdateData(true)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() {
  EndDialog(IDCANCEL);
}

CDialog* CDialog::TopModal() {
  return g_modalStack.empty() ? nullptr : g_modalStack.back();
}

bool CDialog::UpdateData(bool) {
  DoDataExchange();
  return true;
}

// ---- application ----

CWinApp::CWinApp(const char* appName)
    : appName_(appName != nullptr ? std::string(appName) : ExecutableStem()) {
  if (g_app == nullptr) g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

bool CWinApp::InitInstance() {
  return true;
}

int CWinApp::ExitInstance() {
  return 0;
}

void CWinApp::ProcessWndProcException(const std::exception& error, const Message&) {
  std::string text = dynamic_cast<const ConnectionError*>(&error) != nullptr
                         ? "サーバとの接続でエラーが発生しました。"
                         : "処理中にエラーが発生しました。";
  const std::string detail = CapUtf8(error.what(), kMaxErrorDetailBytes);
  if (!detail.empty()) text += "\n(" + detail + ")";
  RunMessageBox(AfxGetMainWnd(), text, appName_);
}

void CWinApp::OnHelp() {
  RunMessageBox(AfxGetMainWnd(),
                "使い方\n"
                "\n"
                "・右クリック: 設定を開きます。\n"
                "・ダブルクリック: メールプログラムを起動します。\n"
                "・システムメニュー: Alt+Space、メニューキー、Shift+F10 または\n"
                "  中ボタンのクリックで開きます。\n"
                "・Esc または Enter: ウィンドウを閉じ、プログラムを終わります。",
                appName_);
}

CWinApp* AfxGetApp() {
  return g_app;
}

CWnd* AfxGetMainWnd() {
  return g_app != nullptr ? g_app->m_pMainWnd : nullptr;
}

int AfxMessageBox(int stringId, unsigned) {
  const std::string caption = g_app != nullptr ? g_app->AppName() : ExecutableStem();
  return RunMessageBox(AfxGetMainWnd(), LoadResourceString(stringId).value_or(""), caption);
}

int AfxWinMain(int, char**) {
  // The program reads no command line.
  win32layer::StartFramework();
  int status = 0;
  if (CWinApp* app = AfxGetApp()) {
    if (app->InitInstance()) {
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) win32layer::RouteMessage(msg);
    }
    status = app->ExitInstance();
  }
  SetNetworkWaitHooks({});
  return status;
}

// ---- painting ----

struct CPaintDC::Impl {
  CWnd* window = nullptr;
  PAINTSTRUCT paint{};
  HDC dc = nullptr;
};

CPaintDC::CPaintDC(CWnd* window) : impl_(std::make_unique<Impl>()) {
  impl_->window = window;
  CWnd::Impl* w = window != nullptr ? window->impl() : nullptr;
  // Painting happens only while the window is being painted, as on a paint message.
  if (w != nullptr && w->inPaint && w->paintDc == nullptr && w->hwnd != nullptr) {
    impl_->dc = BeginPaint(w->hwnd, &impl_->paint);
    w->paintDc = impl_->dc;
    w->painted = true;
  }
}

CPaintDC::~CPaintDC() {
  if (impl_->dc != nullptr) {
    CWnd::Impl* w = impl_->window->impl();
    EndPaint(w->hwnd, &impl_->paint);
    w->paintDc = nullptr;
  }
}

void CPaintDC::DrawIcon(int x, int y, Icon* icon) {
  if (impl_->dc == nullptr || icon == nullptr) return;
  ::DrawIcon(impl_->dc, x, y, IconHandle(icon));
}

void CPaintDC::EraseIconBackground() {
  if (impl_->dc == nullptr) return;
  SendMessageW(impl_->window->impl()->hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(impl_->dc),
               0);
}

int GetSystemMetrics(int index) {
  return ::GetSystemMetrics(index);
}

}  // namespace tovik
