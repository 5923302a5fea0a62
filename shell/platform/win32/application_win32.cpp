// Start-up on Win32: the network wait hooks, the program's run and its main loop, the routing
// of a retrieved message (the dialog keys), and the text conversions.
#include <algorithm>
#include <climits>

#include "shell/platform/sockets.h"
#include "shell/platform/win32/window_win32.h"

#include <commctrl.h>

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

namespace win32layer {

HINSTANCE Instance() {
  return GetModuleHandleW(nullptr);
}

void RouteMessage(MSG& msg) {
  const std::vector<CDialog*>& modal = backend::ModalStack();
  CDialog* top = modal.empty() ? nullptr : modal.back();
  HWND dialog = top != nullptr ? top->impl()->hwnd : nullptr;
  if (dialog != nullptr && msg.hwnd != nullptr &&
      (msg.hwnd == dialog || IsChild(dialog, msg.hwnd))) {
    const bool shift = GetKeyState(VK_SHIFT) < 0;
    const bool plain = GetKeyState(VK_MENU) >= 0 && GetKeyState(VK_CONTROL) >= 0 && !shift;
    // F1 asks for help, as the framework's accelerator does.
    if (msg.message == WM_KEYDOWN && msg.wParam == VK_F1 && plain) {
      if (top->IsWindowEnabled()) backend::SendCommand(top, ID_HELP);
      return;
    }
    // The menu key and Shift+F10 ask for the context menu, once (the platform would also
    // start its menu mode when F10 is released).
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

}  // namespace win32layer

namespace backend {

void Start() {
  static bool started = false;
  if (started) return;
  started = true;
  // The common controls: the themed version 6 where the program's manifest asks for it, as
  // the system's documentation says to start them.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  SetNetworkWaitHooks(
      {win32layer::BeginNetworkWait, win32layer::PumpNetworkWait, win32layer::EndNetworkWait});
}

int RunApplication(int, char**, const std::function<int()>& body) {
  // The program reads no command line.
  Start();
  const int status = body();
  SetNetworkWaitHooks({});
  return status;
}

void RunMainLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) win32layer::RouteMessage(msg);
}

std::string ExecutableStem() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return "tovik";
  // The file's name without its folder and its last extension.
  std::wstring_view name(path, length);
  if (const std::size_t slash = name.find_last_of(L"\\/"); slash != name.npos) {
    name.remove_prefix(slash + 1);
  }
  if (const std::size_t dot = name.rfind(L'.'); dot != name.npos && dot > 0) {
    name = name.substr(0, dot);
  }
  return win32::Utf8(name);
}

}  // namespace backend
}  // namespace tovik
