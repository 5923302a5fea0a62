// The connection's transport on POSIX sockets: non-blocking calls (MSG_DONTWAIT), poll, and a
// socket that blocks with a receive timeout for a thread that only waits. Every send passes
// MSG_NOSIGNAL, so a closed peer gives EPIPE rather than SIGPIPE and the process's signal
// handling is left alone.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell/platform/net/transport.h"

namespace tovik::transport {

const int kInet = AF_INET;
const int kInet6 = AF_INET6;

namespace {

// A hosts file larger than this is left to the resolver.
constexpr std::size_t kMaxHostsFileBytes = 1 << 20;

std::optional<std::vector<Address>> Lookup(const std::string& host, std::uint16_t port, int flags) {
  const addrinfo hints{.ai_flags = flags,
                       .ai_family = AF_UNSPEC,
                       .ai_socktype = SOCK_STREAM,
                       .ai_protocol = IPPROTO_TCP,
                       .ai_addrlen = 0,
                       .ai_addr = nullptr,
                       .ai_canonname = nullptr,
                       .ai_next = nullptr};
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  std::vector<Address> addresses = AddressesOf(found);
  ::freeaddrinfo(found);
  return addresses;
}

// The file's bytes, at most kMaxHostsFileBytes + 1 of them (empty when it cannot be read).
std::string ReadSmallFile(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  while (text.size() <= kMaxHostsFileBytes) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// The words of line (up to a '#'), separated by blanks.
template <typename Visit>
bool ForEachWord(std::string_view line, Visit visit) {
  line = line.substr(0, line.find('#'));
  std::size_t at = 0;
  for (int index = 0;; ++index) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) return false;
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    if (visit(index, line.substr(at, end - at))) return true;
    at = end;
  }
}

template <typename Visit>
bool ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (visit(text.substr(0, end))) return true;
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return false;
}

// Whether the name service asks the hosts file first (nsswitch's "hosts: files ..."): then a
// name that file holds is answered from it, without the network.
bool HostsFileFirst() {
  static const bool first = [] {
    const std::string text = ReadSmallFile("/etc/nsswitch.conf");
    bool files = false;
    ForEachLine(text, [&](std::string_view line) {
      bool hostsLine = false;
      return ForEachWord(line,
                         [&](int index, std::string_view word) {
                           if (index == 0) {
                             hostsLine = word == "hosts:";
                             return !hostsLine;
                           }
                           files = word == "files";
                           return true;
                         }) &&
             hostsLine;
    });
    return files;
  }();
  return first;
}

bool HostsFileNames(const std::string& host) {
  const std::string text = ReadSmallFile("/etc/hosts");
  if (text.size() > kMaxHostsFileBytes) return false;
  return ForEachLine(text, [&](std::string_view line) {
    return ForEachWord(
        line, [&](int index, std::string_view word) { return index > 0 && SameName(word, host); });
  });
}

Io Result(ssize_t done) {
  if (done > 0) return {Io::Status::done, static_cast<std::size_t>(done), 0};
  if (done == 0) return {Io::Status::ended, 0, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::Status::wouldBlock, 0, errno};
  return {Io::Status::failed, 0, errno};
}

}  // namespace

bool Start() {
  return true;
}

std::optional<std::vector<Address>> ResolveAtOnce(const std::string& host, std::uint16_t port) {
  // An address written as numbers needs no resolver.
  if (auto numeric = Lookup(host, port, AI_NUMERICHOST)) return numeric;
  if (HostsFileFirst() && HostsFileNames(host)) return Lookup(host, port, 0);
  return std::nullopt;
}

std::vector<Address> ResolveBlocking(const std::string& host, std::uint16_t port) {
  return Lookup(host, port, 0).value_or(std::vector<Address>{});
}

Socket::Socket(int family) : family_(family) {
  handle_ = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

Socket::~Socket() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool Socket::Valid() const {
  return handle_ >= 0;
}

Io Socket::StartConnect(const Address& address) {
  int result;
  do {
    result = ::connect(static_cast<int>(handle_), reinterpret_cast<const sockaddr*>(address.bytes),
                       static_cast<socklen_t>(address.length));
  } while (result < 0 && errno == EINTR);
  if (result == 0) return {Io::Status::done, 0, 0};
  if (errno == EINPROGRESS) return {Io::Status::wouldBlock, 0, errno};
  return {Io::Status::failed, 0, errno};
}

Io Socket::FinishConnect() {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_ERROR, &error, &size) < 0) {
    error = errno;
  }
  return {error == 0 ? Io::Status::done : Io::Status::failed, 0, error};
}

Io Socket::Send(std::string_view data) {
  ssize_t sent;
  do {
    sent = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  // EPIPE: the peer had ended the stream in order before its system reset what we sent after
  // (a reset without that end gives ECONNRESET).
  if (sent < 0 && errno == EPIPE) return {Io::Status::ended, 0, EPIPE};
  if (sent == 0) return {Io::Status::failed, 0, EPIPE};
  return Result(sent);
}

Io Socket::Receive(std::span<char> buffer) {
  ssize_t got;
  do {
    got = ::recv(static_cast<int>(handle_), buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  return Result(got);
}

Io Socket::ReceiveWaiting(std::span<char> buffer, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(handle_);
  if (!blocking_) {
    // Only the waiting receive blocks: every other call says MSG_DONTWAIT.
    if (::fcntl(fd, F_SETFL, 0) != 0) return {Io::Status::failed, 0, errno};
    blocking_ = true;
  }
  if (timeout.count() != receiveWaitMs_) {
    const timeval bound{static_cast<time_t>(timeout.count() / 1000),
                        static_cast<suseconds_t>(timeout.count() % 1000) * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) {
      return {Io::Status::failed, 0, errno};
    }
    receiveWaitMs_ = timeout.count();
  }
  const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
  if (got < 0 && errno == EINTR) return {Io::Status::wouldBlock, 0, EINTR};
  return Result(got);
}

void Socket::Interrupt() {
  // Wakes a poll or a blocked receive on it in any thread, which then sees the end.
  interrupted_ = true;
  if (handle_ >= 0) ::shutdown(static_cast<int>(handle_), SHUT_RDWR);
}

bool Socket::Interrupted() const {
  return interrupted_;
}

bool IsReset(int error) {
  return error == ECONNRESET;
}

std::string Describe(const char* what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

WaitResult Wait(std::span<Waited> sockets, std::chrono::milliseconds timeout) {
  pollfd few[4];
  std::vector<pollfd> many;
  pollfd* entries = few;
  if (sockets.size() > std::size(few)) {
    many.resize(sockets.size());
    entries = many.data();
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    entries[i] = {static_cast<int>(sockets[i].socket->Handle()),
                  static_cast<short>(sockets[i].what == Waited::For::read ? POLLIN : POLLOUT), 0};
  }
  const int ready = ::poll(entries, sockets.size(), static_cast<int>(timeout.count()));
  if (ready < 0) return errno == EINTR ? WaitResult::timedOut : WaitResult::failed;
  for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = entries[i].revents != 0;
  return ready > 0 ? WaitResult::ready : WaitResult::timedOut;
}

}  // namespace tovik::transport
