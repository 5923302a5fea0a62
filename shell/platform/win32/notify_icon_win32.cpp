#include "shell/platform/win32/notify_icon_win32.h"

namespace tovik::win32 {

bool NotifyIcon(DWORD message, NOTIFYICONDATAW& data) {
  return ::Shell_NotifyIconW(message, &data) != FALSE;
}

}  // namespace tovik::win32
