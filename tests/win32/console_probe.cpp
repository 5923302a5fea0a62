// Runs a console program in this process's console with code page 932, then reads the console's
// buffer back: what a user of a Japanese console sees.
//
//   console_probe.exe OUT_FILE PROGRAM [ARGUMENT]
//
// OUT_FILE gets, in UTF-8: "codepage N", "exit N", "wsaeconnreset TEXT" (the system's text for
// a reset connection, for the caller to look for), then the console's lines, trailing blanks
// cut.
#include <windows.h>
#include <winsock2.h>

#include <string>

#include "shell/platform/win32/wide_text.h"

namespace {

std::wstring SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = length > 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  ::SetConsoleOutputCP(932);
  HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::wstring line = L"\"" + std::wstring(argv[2]) + L"\"";
  if (argc > 3) line += L" " + std::wstring(argv[3]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  DWORD status = 1000;
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
    if (::WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
      ::GetExitCodeProcess(process.hProcess, &status);
    } else {
      ::TerminateProcess(process.hProcess, 1001);
      status = 1001;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  std::wstring report = L"codepage " + std::to_wstring(::GetConsoleOutputCP()) + L"\nexit " +
                        std::to_wstring(status) + L"\nwsaeconnreset " + SystemText(WSAECONNRESET) +
                        L"\n";
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(console, &info)) {
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
      DWORD read = 0;
      ::ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()), {0, y},
                                    &read);
      row.resize(read);
      while (!row.empty() && row.back() == L' ') row.pop_back();
      report += row + L"\n";
    }
  }
  const std::string bytes = tovik::win32::Narrow(report);
  HANDLE file = ::CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(file);
  return 0;
}
