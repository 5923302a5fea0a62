#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "shell/platform/linux/file_descriptor.h"
#include "shell/platform/settings_file.h"

namespace tovik {

namespace {

std::string DirectoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a save of path goes. A settings file that is a symbolic link stays one: the save goes to
// the file it points to, but only through links of the user running the program, the rule of
// the kernel's protected symlinks: a link planted by someone else (in a shared directory) could
// otherwise make us replace a file of ours anywhere. Nothing when such a link is in the way.
std::optional<std::string> SaveTarget(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat status;
    if (::lstat(at.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      if (hops == 0) return path;
      char resolved[PATH_MAX];
      // A link to a file not there yet: the save creates it where the link points.
      if (::realpath(at.c_str(), resolved) != nullptr) return std::string(resolved);
      return at;
    }
    if (status.st_uid != ::geteuid()) {
      return std::nullopt;
    }
    char target[PATH_MAX];
    ssize_t length = ::readlink(at.c_str(), target, sizeof target - 1);
    if (length <= 0) {
      return std::nullopt;
    }
    target[length] = '\0';
    at = target[0] == '/' ? std::string(target) : DirectoryOf(at) + "/" + target;
  }
  return std::nullopt;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

class LinuxFileStore final : public FileStore {
 public:
  FileReadResult ReadFile(const std::string& path, std::size_t maxBytes) override {
    // Non-blocking, so that a FIFO in the file's place cannot hold the program.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
      return {errno == ENOENT ? FileReadStatus::missing : FileReadStatus::unreadable, {}};
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return {FileReadStatus::unreadable, {}};
    }
    FileReadResult result{FileReadStatus::ok, {}};
    char buffer[8192];
    while (result.bytes.size() < maxBytes) {
      std::size_t want = std::min(sizeof buffer, maxBytes - result.bytes.size());
      ssize_t got = ::read(fd.get(), buffer, want);
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return {FileReadStatus::unreadable, {}};
      }
      if (got == 0) {
        break;
      }
      result.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return result;
  }

  bool CanOpenForWriting(const std::string& path) override {
    if (!SaveTarget(path)) {
      return false;
    }
    // Opened without O_TRUNC: the check itself must not empty the file.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.valid()) {
      struct stat status;
      return ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
    }
    if (errno != ENOENT) {
      return false;
    }
    const std::optional<std::string> target = SaveTarget(path);
    return target &&
           ::faccessat(AT_FDCWD, DirectoryOf(*target).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  }

  bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) override {
    const std::optional<std::string> resolved = SaveTarget(path);
    if (!resolved) {
      return false;
    }
    const std::string& target = *resolved;
    std::string directory = DirectoryOf(target);
    RemoveLeftoverTemporaries(directory, BaseNameOf(target));
    std::string temporary = directory + "/." + BaseNameOf(target) + ".XXXXXX";
    // mkostemp creates the file exclusively with mode 0600.
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
      // No file can be made beside it (a directory without write right): a file that itself
      // opens for writing is still written, in place, though not in one step.
      return WriteInPlace(target, bytes);
    }
    bool written = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && WriteAll(fd.get(), bytes) &&
                   ::fsync(fd.get()) == 0;
    written = fd.Close() && written;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
      ::unlink(temporary.c_str());
      return false;
    }
    // The rename is done and the new file is in place; syncing the directory only makes the
    // name durable, so its failure cannot undo the save.
    FileDescriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
      ::fsync(dir.get());
    }
    return true;
  }

 private:
  static bool WriteInPlace(const std::string& target, std::string_view bytes) {
    FileDescriptor fd(
        ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    struct stat status;
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return false;
    }
    // Private as a new file would be; a file of another user keeps its mode (we may not set it).
    if (status.st_uid == ::geteuid() && ::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
      return false;
    }
    // Written over from the start and then cut to its new length, so a failure part way leaves
    // the old lines after the new ones rather than an empty file.
    return WriteAll(fd.get(), bytes) &&
           ::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) == 0 && ::fsync(fd.get()) == 0 &&
           fd.Close();
  }

  // Temporary files of ours that a killed save left behind (".tovik.ini.XXXXXX"), once they
  // are old enough that no save still running can own them.
  static void RemoveLeftoverTemporaries(const std::string& directory, const std::string& base) {
    constexpr time_t kLeftoverAgeSeconds = 5 * 60;
    const std::string prefix = "." + base + ".";
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
      return;
    }
    const time_t now = ::time(nullptr);
    // Bounded, so a huge directory cannot hold a save up.
    int looked = 0;
    for (dirent* entry; looked < 100000 && (entry = ::readdir(dir)) != nullptr; ++looked) {
      const std::string_view name = entry->d_name;
      if (!IsTemporaryName(name, prefix)) {
        continue;
      }
      struct stat status;
      if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
          status.st_mtime + kLeftoverAgeSeconds < now) {
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
    }
    ::closedir(dir);
  }

  // The prefix and the six letters or digits that mkostemp puts in place of "XXXXXX".
  static bool IsTemporaryName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) {
      return false;
    }
    return std::all_of(
        name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
  }
};

}  // namespace

FileStore& SystemFileStore() {
  static LinuxFileStore store;
  return store;
}

}  // namespace tovik
