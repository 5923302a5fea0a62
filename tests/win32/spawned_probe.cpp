// Started by the mail program tests in place of a mail program: writes its command line and
// working folder, UTF-8, into a file named as itself plus ".ran", then ends.
#include <windows.h>

#include <string>

#include "shell/platform/win32/wide_text.h"

int main() {
  wchar_t self[MAX_PATH * 4];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
  if (length == 0) return 1;
  const std::wstring marker = std::wstring(self, length) + L".ran";
  const std::string text = tovik::win32::Narrow(::GetCommandLineW());
  HANDLE file = ::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
  return 0;
}
