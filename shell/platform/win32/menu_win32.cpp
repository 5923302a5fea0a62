// The system menu on Win32: the platform's own menu of the window, with our entries appended.
#include "shell/platform/win32/window_win32.h"

namespace tovik {

void SystemMenu::AppendSeparator() {
  AppendMenuW(Menu(), MF_SEPARATOR, 0, nullptr);
}

void SystemMenu::AppendString(unsigned command, std::string_view text) {
  AppendMenuW(Menu(), MF_STRING, command, win32::Wide(text).c_str());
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
    texts.push_back((info.fType & MFT_SEPARATOR) ? std::string("-") : win32::Utf8(text));
  }
  return texts;
}

bool SystemMenu::HasCommand(unsigned command) const {
  return GetMenuState(Menu(), command, MF_BYCOMMAND) != static_cast<UINT>(-1);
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

namespace win32layer {

void OpenSystemMenu(CWnd* window) {
  HWND hwnd = window != nullptr ? window->impl()->hwnd : nullptr;
  if (hwnd == nullptr || !window->IsWindowEnabled() || window->impl()->systemMenuOpen) return;
  MSG pending;
  if (PeekMessageW(&pending, hwnd, WM_SYSCOMMAND, WM_SYSCOMMAND, PM_NOREMOVE) &&
      (pending.wParam & 0xFFF0) == SC_KEYMENU) {
    return;  // asked for once already
  }
  // As Alt+Space opens it: the platform's own menu loop, once this message is done.
  PostMessageW(hwnd, WM_SYSCOMMAND, SC_KEYMENU, VK_SPACE);
}

}  // namespace win32layer

}  // namespace tovik
