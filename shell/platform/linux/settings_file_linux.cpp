#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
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

// A settings file that is a symbolic link stays one: the save goes to the file it points to.
std::string ResolvedTarget(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
    return path;
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return path;
  }
  return resolved;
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
    // Opened without O_TRUNC: the check itself must not empty the file.
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.valid()) {
      struct stat status;
      return ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
    }
    if (errno != ENOENT) {
      return false;
    }
    return ::faccessat(AT_FDCWD, DirectoryOf(ResolvedTarget(path)).c_str(), W_OK | X_OK,
                       AT_EACCESS) == 0;
  }

  bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) override {
    std::string target = ResolvedTarget(path);
    std::string directory = DirectoryOf(target);
    std::string temporary = directory + "/." + BaseNameOf(target) + ".XXXXXX";
    // mkostemp creates the file exclusively with mode 0600.
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.valid()) {
      return false;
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
};

}  // namespace

FileStore& SystemFileStore() {
  static LinuxFileStore store;
  return store;
}

}  // namespace tovik
