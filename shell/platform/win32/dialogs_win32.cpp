// Dialogs on Win32: the platform's in-memory templates made from our template data, the dialog
// procedure that feeds the message maps, placement, the modal loop, and the controls.
#include <algorithm>
#include <cstring>

#include "shell/platform/win32/window_win32.h"

namespace tovik {

using win32::Utf8;
using win32::Wide;

namespace {

// Japanese, the templates' language.
constexpr BYTE kShiftJisCharset = SHIFTJIS_CHARSET;

HWND HandleOf(const CWnd* window) {
  return window != nullptr ? window->impl()->hwnd : nullptr;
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

// ---- templates in memory ----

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
  // Words, so that the template is WORD-aligned as the platform needs.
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

// The platform's template (DLGTEMPLATEEX for the extended form, DLGTEMPLATE otherwise) of our
// template data. The window is made hidden: it shows once placed.
std::vector<std::uint16_t> BuildTemplate(const DialogTemplate& t) {
  TemplateWriter w;
  const std::uint32_t style = t.style & ~static_cast<std::uint32_t>(WS_VISIBLE);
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
  w.Word(static_cast<std::uint16_t>(t.controls.size()));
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

// ---- placement ----

RECT WorkAreaOf(HWND hwnd) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY);
  if (monitor != nullptr && GetMonitorInfoW(monitor, &info)) return info.rcWork;
  RECT area{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  return area;
}

// Centres a window over its owner, or in the work area of the screen, and keeps it there.
void PlaceWindow(HWND hwnd, HWND owner) {
  const RECT area = WorkAreaOf(owner != nullptr ? owner : hwnd);
  RECT frame{};
  GetWindowRect(hwnd, &frame);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  RECT centreOf = area;
  if (owner != nullptr && IsWindowVisible(owner)) GetWindowRect(owner, &centreOf);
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

// ---- pictures at the window's DPI ----

// Shows the control's bitmap at its size for the DPI of the control's window: as it is at
// 96 dpi, else a scaled copy that the control owns (84 x 84 for 56 x 56 at 144 dpi).
void ShowBitmap(CWnd::Impl& c) {
  const UINT dpi = c.dialog != nullptr ? c.dialog->impl()->dpi : win32layer::kBaseDpi;
  std::unique_ptr<Win32Bitmap> scaled;
  const auto* source = dynamic_cast<const Win32Bitmap*>(c.bitmap);
  if (source != nullptr && dpi != win32layer::kBaseDpi) {
    scaled = win32layer::ScaledBitmap(*source, win32layer::ScaleForDpi(source->Width(), dpi),
                                      win32layer::ScaleForDpi(source->Height(), dpi));
  }
  HBITMAP shown = scaled ? scaled->Handle() : BitmapHandle(c.bitmap);
  // The control takes the bitmap's size; the window clips it.
  const auto previous = reinterpret_cast<HBITMAP>(
      SendMessageW(c.hwnd, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(shown)));
  // A control of the themed library shows a copy of a bitmap with alpha, and hands that copy
  // back here for us to delete.
  if (previous != nullptr && previous != c.shownBitmap) DeleteObject(previous);
  c.shownBitmap = shown;
  c.scaledBitmap = std::move(scaled);  // the control no longer shows the old copy
  InvalidateRect(c.hwnd, nullptr, TRUE);
}

void ShowIcon(CWnd::Impl& c) {
  const UINT dpi = c.dialog != nullptr ? c.dialog->impl()->dpi : win32layer::kBaseDpi;
  HICON handle = IconHandle(c.icon, win32layer::IconSizeForDpi(true, dpi));
  if (handle != nullptr) SendMessageW(c.hwnd, STM_SETICON, reinterpret_cast<WPARAM>(handle), 0);
}

// The window's own icons (caption, task bar, Alt+Tab) at its DPI.
void ShowWindowIcons(CWnd::Impl& d) {
  if (d.hwnd == nullptr || d.role != WindowRole::dialog) return;
  const struct {
    Icon* icon;
    bool big;
  } icons[] = {{d.bigIcon, true}, {d.smallIcon, false}};
  for (const auto& [icon, big] : icons) {
    if (icon == nullptr) continue;
    SendMessageW(
        d.hwnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL,
        reinterpret_cast<LPARAM>(IconHandle(icon, win32layer::IconSizeForDpi(big, d.dpi))));
  }
}

// Draws the window's pictures and icons anew for another DPI; the dialog manager scales the
// window and its controls itself.
void OnDpiChanged(CWnd& window, UINT dpi) {
  CWnd::Impl& d = *window.impl();
  if (dpi == 0 || dpi == d.dpi) return;
  d.dpi = dpi;
  for (const auto& control : d.controls) {
    CWnd::Impl& c = *control->impl();
    if (c.kind == ControlKind::staticBitmap && c.bitmap != nullptr) ShowBitmap(c);
    if (c.kind == ControlKind::staticIcon && c.icon != nullptr) ShowIcon(c);
  }
  ShowWindowIcons(d);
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
      ci.icon = LoadAppIcon(c.imageId);
      if (ci.icon != nullptr) ShowIcon(ci);
    } else if (c.kind == ControlKind::staticBitmap) {
      ci.templateBitmap = LoadBuiltinBitmap(c.imageId);
      ci.bitmap = ci.templateBitmap.get();
      if (ci.bitmap != nullptr) ShowBitmap(ci);
    }
    d.controls.push_back(std::move(control));
    child = GetWindow(child, GW_HWNDNEXT);
  }
}

// Whether default processing of this system command is the platform's own handling, which the
// framework's default processing does not carry out (the menu's keyboard and mouse modes,
// restoring, sizing, ...). Such commands go to the platform directly; the program's handlers
// see the commands that every backend has.
bool IsPlatformOnlyCommand(WPARAM command) {
  const unsigned value = static_cast<unsigned>(command) & 0xFFF0;
  return value >= 0xF000 && value != SC_CLOSE && value != SC_MINIMIZE && value != SC_MOVE;
}

INT_PTR HandleMessage(CWnd* window, UINT msg, WPARAM wParam, LPARAM lParam) {
  CWnd::Impl& d = *window->impl();
  const Point at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  switch (msg) {
    case WM_SYSCOMMAND: {
      // A disabled window takes no menu choice (one made while a box opened is dropped).
      if (!window->IsWindowEnabled()) return TRUE;
      if (IsPlatformOnlyCommand(wParam)) return FALSE;
      Message message{Msg::SysCommand, wParam, lParam};
      window->Dispatch(message);
      return TRUE;
    }
    case WM_CLOSE:
      // A close request from outside becomes the close command, as the close box gives it.
      if (window->IsWindowEnabled()) backend::SendSysCommand(window, SC_CLOSE);
      return TRUE;
    case WM_PAINT:
      return win32layer::Paint(*window) ? TRUE : FALSE;
    case WM_QUERYDRAGICON: {
      Message message{Msg::QueryDragIcon};
      window->Dispatch(message);
      return reinterpret_cast<INT_PTR>(IconHandle(reinterpret_cast<Icon*>(message.result)));
    }
    case WM_TIMER: {
      // No tick of an id after KillTimer, also not one that the queue still held.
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
    case WM_DPICHANGED:
      OnDpiChanged(*window, HIWORD(wParam));
      return FALSE;  // the dialog manager's own handling places and sizes the window
    case WM_SHOWWINDOW:
      // The framework sends the show message itself, once, before the window first shows.
      return FALSE;
    case WM_COMMAND:
      // Commands are the clicks of buttons, the dialog keys and menu choices; an edit's
      // notifications are none.
      if (lParam != 0 && HIWORD(wParam) != BN_CLICKED) return FALSE;
      backend::SendCommand(window, LOWORD(wParam));
      return TRUE;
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
    // The framework runs OnInitDialog itself once the window is made; the focus is set when the
    // window shows.
    auto* window = reinterpret_cast<CDialog*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window));
    CWnd::Impl& d = *window->impl();
    d.hwnd = hwnd;
    d.dpi = win32layer::DpiOf(hwnd);
    if (const DialogTemplate* t = FindDialogTemplate(window->TemplateId())) {
      AttachControls(*window, *t);
    }
    return FALSE;
  }
  CWnd* window = win32layer::WindowOf(hwnd);
  if (window == nullptr) return FALSE;
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return FALSE;
  }
  // Nothing may unwind through the platform's frames: errors stop at the dispatch boundary.
  INT_PTR result = FALSE;
  const Message boundary{Msg::Command};
  backend::CallGuarded(boundary, [&] { result = HandleMessage(window, msg, wParam, lParam); });
  return result;
}

}  // namespace

namespace win32layer {

CWnd* WindowOf(HWND hwnd) {
  if (hwnd == nullptr) return nullptr;
  if (reinterpret_cast<DLGPROC>(GetWindowLongPtrW(hwnd, DWLP_DLGPROC)) != DialogProc) {
    return nullptr;
  }
  return reinterpret_cast<CWnd*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

}  // namespace win32layer

// ---- CWnd ----

CWnd::CWnd() : impl_(std::make_unique<Impl>(this)) {}

CWnd::~CWnd() {
  if (impl_->role == WindowRole::dialog && impl_->hwnd != nullptr) {
    SetWindowLongPtrW(impl_->hwnd, GWLP_USERDATA, 0);
    DestroyWindow(impl_->hwnd);
  }
}

CWnd* CWnd::GetDlgItem(int id) const {
  for (const auto& control : impl_->controls) {
    if (control->impl_->id == id) return control.get();
  }
  return nullptr;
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
  if (d.hwnd != nullptr) ShowBitmap(d);
  return previous;
}

Bitmap* CWnd::GetBitmap() const {
  return impl_->bitmap;
}

void CWnd::SetIcon(Icon* icon, bool bigIcon) {
  Impl& d = *impl_;
  (bigIcon ? d.bigIcon : d.smallIcon) = icon;
  ShowWindowIcons(d);
}

void CWnd::SetForegroundWindow() {
  HWND top = HandleOf(backend::TopWindowOf(this));
  if (top == nullptr) return;
  ShowWindow(top, ::IsIconic(top) ? SW_RESTORE : SW_SHOW);
  ::SetForegroundWindow(top);
}

bool CWnd::IsIconic() const {
  HWND top = HandleOf(backend::TopWindowOf(this));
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
    return ::IsWindowEnabled(d.hwnd) && d.dialog != nullptr && d.dialog->IsWindowEnabled();
  }
  return d.disableCount == 0;
}

bool CWnd::IsWindowVisible() const {
  return impl_->hwnd != nullptr && ::IsWindowVisible(impl_->hwnd);
}

std::string CWnd::GetCaption() const {
  if (impl_->hwnd == nullptr) return {};
  return GetWindowText();
}

namespace backend {

WindowCommon& Common(const CWnd& window) {
  return *window.impl();
}

bool IsOpen(const CWnd& window) {
  return window.impl()->hwnd != nullptr;
}

std::string WindowText(const CWnd& window) {
  return TextOf(window.impl()->hwnd);
}

void SetWindowText(CWnd& window, std::string_view text) {
  CWnd::Impl& d = *window.impl();
  if (d.hwnd == nullptr) return;
  if (d.role == WindowRole::control &&
      (d.kind == ControlKind::staticIcon || d.kind == ControlKind::staticBitmap)) {
    return;
  }
  // A static text shows "&&" as "&" and drops a single "&" unless SS_NOPREFIX: the platform's
  // own drawing does that.
  ::SetWindowTextW(d.hwnd, Wide(text).c_str());
}

void OnDisabled(CWnd& window) {
  CWnd::Impl& d = *window.impl();
  if (d.hwnd == nullptr) return;
  // Disabling cancels the window's open menu too (the platform sends it WM_CANCELMODE).
  EnableWindow(d.hwnd, FALSE);
}

void OnEnabled(CWnd& window) {
  CWnd::Impl& d = *window.impl();
  if (d.hwnd == nullptr) return;
  EnableWindow(d.hwnd, TRUE);
  if (::IsWindowVisible(d.hwnd)) SetActiveWindow(d.hwnd);
}

void CreateDialogWindow(CDialog& dialog, const DialogTemplate& t, CWnd* owner) {
  CWnd::Impl& d = *dialog.impl();
  d.role = WindowRole::dialog;
  d.windowStyle = t.style;
  d.loopDone = false;
  const std::vector<std::uint16_t> memory = BuildTemplate(t);
  HWND hwnd = CreateDialogIndirectParamW(
      win32layer::Instance(), reinterpret_cast<LPCDLGTEMPLATEW>(memory.data()), HandleOf(owner),
      DialogProc, reinterpret_cast<LPARAM>(&dialog));
  if (hwnd == nullptr) {
    d.role = WindowRole::none;
    return;
  }
  d.hwnd = hwnd;
  ShowWindowIcons(d);
  win32layer::StartTimers(dialog);
}

void PlaceDialog(CDialog& dialog, CWnd* owner) {
  if (HWND hwnd = HandleOf(&dialog)) PlaceWindow(hwnd, HandleOf(owner));
}

void RunModalLoop(CDialog& dialog, bool focusFirst) {
  CWnd::Impl& d = *dialog.impl();
  HWND hwnd = d.hwnd;
  if (hwnd == nullptr) return;
  ShowWindow(hwnd, SW_SHOW);
  SetForegroundWindow(hwnd);
  if (focusFirst) FocusFirstTabStop(hwnd);
  UpdateWindow(hwnd);
  MSG msg;
  while (!d.loopDone && !d.ended) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));  // for the outer loops
      break;
    }
    win32layer::RouteMessage(msg);
  }
}

void EndModalLoop(CDialog& dialog) {
  CWnd::Impl& d = *dialog.impl();
  d.loopDone = true;
  if (d.hwnd == nullptr) return;
  // A menu of the window runs a loop of its own: it closes with the window.
  if (d.systemMenuOpen) EndMenu();
  ShowWindow(d.hwnd, SW_HIDE);
  // Wakes the modal loop, which looks at the flag once it has a message.
  PostMessageW(d.hwnd, WM_NULL, 0, 0);
}

void DestroyDialogWindow(CDialog& dialog) {
  CWnd::Impl& d = *dialog.impl();
  d.controls.clear();
  d.systemMenu.reset();
  d.systemMenuOpen = false;
  d.timers.clear();
  if (d.hwnd != nullptr) {
    SetWindowLongPtrW(d.hwnd, GWLP_USERDATA, 0);
    DestroyWindow(d.hwnd);
  }
  d.hwnd = nullptr;
  d.role = WindowRole::none;
  d.loopDone = false;
}

void Minimize(CWnd& window) {
  if (HWND hwnd = HandleOf(&window)) DefWindowProcW(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
}

void StartMove(CWnd& window) {
  if (HWND hwnd = HandleOf(&window)) DefWindowProcW(hwnd, WM_SYSCOMMAND, SC_MOVE, 0);
}

}  // namespace backend
}  // namespace tovik
