#include "tests/support/net_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tovik::fakes {

bool EnterPrivateNetworkNamespace(std::string& error) {
  if (::unshare(CLONE_NEWNET) != 0) {
    error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) error = std::string("bringing lo up: ") + std::strerror(errno);
  ::close(fd);
  return up;
}

bool UsePrivateHostsFile(std::string_view content, std::string& error) {
  return UsePrivateEtcFile("/etc/hosts", content, error);
}

bool UsePrivateEtcFile(const char* etcPath, std::string_view content, std::string& error) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    error = std::string("private mount namespace: ") + std::strerror(errno);
    return false;
  }
  char path[] = "/tmp/tovik-etc.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) {
    error = std::string("mkstemp: ") + std::strerror(errno);
    return false;
  }
  const bool written =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  // The bind mount keeps the file's inode; the name can go at once.
  const bool mounted = written && ::mount(path, etcPath, nullptr, MS_BIND, nullptr) == 0;
  if (!mounted) error = std::string("bind mount over ") + etcPath + ": " + std::strerror(errno);
  ::unlink(path);
  return mounted;
}

namespace {

// Runs attempt in a child; the errno it gives (0: it worked) as a reason, empty when it worked.
std::string TriedInAChild(const char* what, int (*attempt)()) {
  if (::geteuid() != 0) return std::string("needs root for ") + what;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(attempt());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return std::string("cannot try ") + what;
  }
  const int error = WEXITSTATUS(status);
  return error == 0 ? std::string() : std::string("no ") + what + " here: " + std::strerror(error);
}

}  // namespace

std::string NoPrivateNetwork() {
  return TriedInAChild("a private network namespace",
                       [] { return ::unshare(CLONE_NEWNET) == 0 ? 0 : errno; });
}

std::string NoPrivateMounts() {
  return TriedInAChild("a private mount namespace", [] {
    return ::unshare(CLONE_NEWNS) == 0 &&
                   ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
               ? 0
               : errno;
  });
}

}  // namespace tovik::fakes
