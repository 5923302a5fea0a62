// File stamps from stat(2), the age against the real-time clock the file system uses.
#include <sys/stat.h>
#include <time.h>

#include "shell/platform/file_stamp.h"

namespace tovik {

std::optional<FileStamp> StampOfFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  FileStamp stamp;
  stamp.written = ns(info.st_mtim);
  stamp.size = static_cast<std::uint64_t>(info.st_size);
  stamp.age = std::chrono::nanoseconds(ns(now) - stamp.written);
  return stamp;
}

}  // namespace tovik
