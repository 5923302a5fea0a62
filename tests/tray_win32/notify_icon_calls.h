// For tests only: every call the program makes to the shell's notification icon, recorded by
// the test's own win32::NotifyIcon (notify_icon_seam.cpp), which hands it on to the shell.
#pragma once

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <vector>

namespace tovik::traytest {

struct NotifyIconCall {
  DWORD message = 0;
  NOTIFYICONDATAW data{};
  bool taken = false;  // what the shell answered
};

std::vector<NotifyIconCall>& NotifyIconCalls();

}  // namespace tovik::traytest
