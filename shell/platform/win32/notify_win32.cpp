// The tray icon and the arrival's notification on Windows: the shell's notification icon on a
// hidden window of our own, whose balloon Windows 10 and 11 show as a toast. The window also
// hears the taskbar being made again (Explorer restarted) and puts the icon back.
#include <algorithm>
#include <string>

#include "core/icon_images.h"
#include "res/embedded.h"
#include "res/resource.h"
#include "shell/platform/notify.h"
#include "shell/platform/win32/notify_icon_win32.h"
#include "shell/platform/win32/win32_api.h"
#include "shell/platform/win32/window_win32.h"

namespace tovik {
namespace {

constexpr wchar_t kWindowClass[] = L"TovikNotifyIcon";
constexpr UINT kCallbackMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

struct Tray {
  HWND window = nullptr;
  UINT taskbarCreated = 0;
  DesktopEvents* events = nullptr;
  std::vector<TrayMenuEntry> menu;
  TrayState state;
  HICON icons[2] = {};  // no mail, mail; at the small icon size
  bool added = false;
  bool notificationShown = false;
};
Tray g_tray;

// Copies text into a fixed field of the shell's structure: cut at a whole character, ended.
template <std::size_t N>
void CopyField(wchar_t (&field)[N], std::string_view utf8) {
  std::wstring text = win32::Wide(utf8);
  if (text.size() > N - 1) {
    std::size_t end = N - 1;
    if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;  // a lone high half
    text.resize(end);
  }
  std::copy(text.begin(), text.end(), field);
  field[text.size()] = L'\0';
}

HICON TrayIcon(bool mailFound) {
  HICON& icon = g_tray.icons[mailFound ? 1 : 0];
  if (icon != nullptr) return icon;
  const int size = GetSystemMetrics(SM_CXSMICON);
  const auto file =
      FindEmbeddedResource(ResourceKind::trayIcon, mailFound ? IDB_GOTMAIL : IDB_NOMAIL);
  const auto image = BestIconImage(file, size);
  if (!image) return nullptr;
  icon = CreateIconFromResourceEx(const_cast<BYTE*>(image->bytes.data()),
                                  static_cast<DWORD>(image->bytes.size()), TRUE, 0x00030000, size,
                                  size, LR_DEFAULTCOLOR);
  return icon;
}

NOTIFYICONDATAW IconData(UINT flags) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = g_tray.window;
  data.uID = kIconId;
  data.uFlags = flags;
  return data;
}

void AddIcon() {
  NOTIFYICONDATAW data = IconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = TrayIcon(g_tray.state.mailFound);
  CopyField(data.szTip, g_tray.state.title + " - " + g_tray.state.tooltip);
  g_tray.added = win32::NotifyIcon(NIM_ADD, data);
}

// The user's part: as the program's own input, only from a loop of the program's, never
// inside a network wait (the shell's message is posted again until the wait is over).
void Deliver(UINT event) {
  DesktopEvents* events = g_tray.events;
  if (events == nullptr) return;
  switch (event) {
    case WM_LBUTTONUP:
    case NIN_SELECT:
    case NIN_KEYSELECT:
      backend::CallGuarded(Message(Msg::Command), [events] { events->OnTrayActivate(); });
      break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU: {
      HMENU menu = CreatePopupMenu();
      if (menu == nullptr) break;
      for (const TrayMenuEntry& entry : g_tray.menu) {
        if (entry.command == 0)
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        else
          AppendMenuW(menu, MF_STRING, entry.command, win32::Wide(entry.text).c_str());
      }
      POINT at{};
      GetCursorPos(&at);
      // The menu closes when the user clicks elsewhere only while our window is in front.
      SetForegroundWindow(g_tray.window);
      const UINT chosen =
          static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                           at.x, at.y, 0, g_tray.window, nullptr));
      DestroyMenu(menu);
      PostMessageW(g_tray.window, WM_NULL, 0, 0);
      if (chosen != 0 && g_tray.events != nullptr) {
        backend::CallGuarded(Message(Msg::Command, chosen),
                             [chosen] { g_tray.events->OnTrayCommand(chosen); });
      }
      break;
    }
    case NIN_BALLOONUSERCLICK:
      g_tray.notificationShown = false;
      backend::CallGuarded(Message(Msg::Command), [events] { events->OnNotificationClicked(); });
      break;
    case NIN_BALLOONTIMEOUT:
      g_tray.notificationShown = false;
      break;
    default:
      break;
  }
}

LRESULT CALLBACK TrayWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCallbackMessage) {
    // Posted again when it comes inside a network wait, which takes only painting and sent
    // messages from the queue: it waits there for the program's loop.
    if (win32layer::InNetworkWait()) {
      PostMessageW(window, message, wParam, lParam);
      return 0;
    }
    Deliver(LOWORD(lParam));
    return 0;
  }
  if (message == g_tray.taskbarCreated && g_tray.taskbarCreated != 0) {
    if (g_tray.events != nullptr) AddIcon();
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool MakeWindow() {
  if (g_tray.window != nullptr) return true;
  g_tray.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = TrayWindowProc;
  windowClass.hInstance = win32layer::Instance();
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // fails harmlessly when it is registered already
  // A top-level window that is never shown: a message-only window would not hear the
  // taskbar's broadcast. No title: whoever looks for the window "Tovik" means the main window.
  g_tray.window = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, win32layer::Instance(), nullptr);
  return g_tray.window != nullptr;
}

}  // namespace

void ShowTrayIcon(DesktopEvents& events, const std::vector<TrayMenuEntry>& menu,
                  const TrayState& state) {
  if (!MakeWindow()) return;
  g_tray.events = &events;
  g_tray.menu = menu;
  g_tray.state = state;
  if (!g_tray.added) AddIcon();
}

void SetTrayState(const TrayState& state) {
  g_tray.state = state;
  if (!g_tray.added) return;
  NOTIFYICONDATAW data = IconData(NIF_ICON | NIF_TIP);
  data.hIcon = TrayIcon(state.mailFound);
  CopyField(data.szTip, state.title + " - " + state.tooltip);
  win32::NotifyIcon(NIM_MODIFY, data);
}

void RemoveTrayIcon() {
  g_tray.events = nullptr;
  if (g_tray.added) {
    NOTIFYICONDATAW data = IconData(0);
    win32::NotifyIcon(NIM_DELETE, data);
    g_tray.added = false;
  }
  g_tray.notificationShown = false;
  if (g_tray.window != nullptr) {
    DestroyWindow(g_tray.window);
    g_tray.window = nullptr;
  }
}

void ShowMailNotification(std::string_view summary, std::string_view body) {
  if (!g_tray.added) return;
  NOTIFYICONDATAW data = IconData(NIF_INFO);
  CopyField(data.szInfoTitle, summary);
  CopyField(data.szInfo, body);
  data.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  g_tray.notificationShown = win32::NotifyIcon(NIM_MODIFY, data);
}

void WithdrawMailNotification() {
  if (!g_tray.added || !g_tray.notificationShown) return;
  // An empty text takes the balloon (or the toast) away.
  NOTIFYICONDATAW data = IconData(NIF_INFO);
  win32::NotifyIcon(NIM_MODIFY, data);
  g_tray.notificationShown = false;
}

}  // namespace tovik
