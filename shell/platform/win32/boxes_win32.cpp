// The framework's message box on Win32: the platform's own box.
#include "shell/platform/win32/window_win32.h"

namespace tovik::backend {

void RunMessageBox(CWnd* owner, std::string_view text, std::string_view caption) {
  // Modal over its owner (which the framework has disabled already), one OK button, no icon.
  // Its own loop delivers the ticks of our windows' timers.
  HWND ownerWindow = owner != nullptr ? owner->impl()->hwnd : nullptr;
  MessageBoxW(ownerWindow, win32::Wide(text).c_str(), win32::Wide(caption).c_str(), MB_OK);
}

}  // namespace tovik::backend
