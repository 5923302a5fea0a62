// A console shows UTF-16 characters written with WriteConsoleW whatever its code page; bytes
// written to it would be read in that code page (932 makes UTF-8 into mojibake). A file or pipe
// gets the UTF-8 bytes themselves, lines ended by CR LF as the C runtime's text mode ends them.
#include <windows.h>

#include <algorithm>
#include <string>

#include "shell/platform/console.h"

namespace tovik {

namespace {

bool WriteToConsole(HANDLE console, std::string_view utf8) {
  // A bounded piece at a time; a piece never ends inside a UTF-8 sequence.
  constexpr std::size_t kPiece = 16 * 1024;
  while (!utf8.empty()) {
    std::size_t size = std::min(utf8.size(), kPiece);
    if (size < utf8.size()) {
      std::size_t back = size;
      while (back > size - 3 && (static_cast<unsigned char>(utf8[back]) & 0xC0) == 0x80) --back;
      if ((static_cast<unsigned char>(utf8[back]) & 0xC0) != 0x80) size = back;
    }
    const int bytes = static_cast<int>(size);
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, nullptr, 0);
    if (length <= 0) return false;
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), bytes, wide.data(), length);
    for (std::size_t at = 0; at < wide.size();) {
      DWORD written = 0;
      if (!::WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(wide.size() - at),
                           &written, nullptr) ||
          written == 0) {
        return false;
      }
      at += written;
    }
    utf8.remove_prefix(size);
  }
  return true;
}

bool WriteToFile(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    if (!::WriteFile(file, bytes.data(), size, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// A window program started from a console has no standard handles of its own: it writes to the
// console of the program that started it, if there is one.
HANDLE ParentConsole() {
  static const HANDLE console = [] {
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return INVALID_HANDLE_VALUE;
    return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }();
  return console;
}

}  // namespace

bool WriteText(OutputStream stream, std::string_view utf8) {
  HANDLE handle =
      ::GetStdHandle(stream == OutputStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) handle = ParentConsole();
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) return WriteToConsole(handle, utf8);
  std::string lines;
  lines.reserve(utf8.size() + utf8.size() / 16);
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r')) lines += '\r';
    lines += utf8[i];
  }
  return WriteToFile(handle, lines);
}

}  // namespace tovik
