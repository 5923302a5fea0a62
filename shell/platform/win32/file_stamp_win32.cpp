// File stamps from the file's attributes, the age against the system time (both in 100 ns
// units since 1601).
#include <windows.h>

#include "shell/platform/file_stamp.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik {

std::optional<FileStamp> StampOfFile(const std::string& path) {
  const std::optional<std::wstring> name = win32::Widen(path);
  if (!name) return std::nullopt;
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!::GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))) {
    return std::nullopt;
  }
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const auto ticks = [](const FILETIME& t) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) |
                                     t.dwLowDateTime);
  };
  FileStamp stamp;
  stamp.written = ticks(info.ftLastWriteTime);
  stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp.age = std::chrono::nanoseconds((ticks(now) - stamp.written) * 100);
  return stamp;
}

}  // namespace tovik
