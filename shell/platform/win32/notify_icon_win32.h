// The one call that hands the notification icon to the shell, kept in a file of its own.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

namespace tovik::win32 {

// Shell_NotifyIconW with that message and data; true when the shell took it.
bool NotifyIcon(DWORD message, NOTIFYICONDATAW& data);

}  // namespace tovik::win32
