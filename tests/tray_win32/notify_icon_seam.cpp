// In place of shell/platform/win32/notify_icon_win32.cpp: records each call, then makes it.
#include "shell/platform/win32/notify_icon_win32.h"
#include "tests/tray_win32/notify_icon_calls.h"

namespace tovik {

namespace traytest {
std::vector<NotifyIconCall>& NotifyIconCalls() {
  static std::vector<NotifyIconCall> calls;
  return calls;
}
}  // namespace traytest

namespace win32 {
bool NotifyIcon(DWORD message, NOTIFYICONDATAW& data) {
  const bool taken = ::Shell_NotifyIconW(message, &data) != FALSE;
  traytest::NotifyIconCalls().push_back({message, data, taken});
  return taken;
}
}  // namespace win32

}  // namespace tovik
