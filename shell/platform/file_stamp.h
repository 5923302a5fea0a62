// What tells that a file changed: its last write time and its size.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tovik {

struct FileStamp {
  std::int64_t written = 0;  // the last write, in the system's own units and epoch
  std::uint64_t size = 0;
  std::chrono::nanoseconds age{};  // from the last write to now (negative for a future time)
  bool operator==(const FileStamp& other) const {
    return written == other.written && size == other.size;
  }
};

// The stamp of the regular file at path (a symbolic link followed); nothing when there is no
// such file or it cannot be looked at.
std::optional<FileStamp> StampOfFile(const std::string& path);

}  // namespace tovik
