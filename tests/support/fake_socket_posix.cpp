// The scripted server's sockets on POSIX: poll, and an eventfd that stopping makes readable.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/fake_socket.h"

namespace tovik::fakes::net {

Listening Listen(const std::string& address, std::uint16_t port, int backlog) {
  Listening result;
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t size = 0;
  int parsed = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    parsed = ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    parsed = ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    size = sizeof *a;
  }
  if (parsed != 1) {
    result.error = "bad address " + address;
    return result;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) < 0 || ::listen(fd, backlog) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) < 0) {
    result.error = "listen on " + address + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return result;
  }
  result.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  result.socket = fd;
  return result;
}

Socket Accept(Socket listening) {
  const int fd = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

void SendEachByteAlone(Socket socket) {
  const int on = 1;
  ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

long Send(Socket socket, const char* data, std::size_t size, bool last) {
  // The bytes before the end of the stream are held back and leave with the FIN in one segment
  // (MSG_MORE), so the client never sees them without the end behind them.
  const int flags = MSG_NOSIGNAL | (last ? MSG_MORE : 0);
  for (;;) {
    const ssize_t sent = ::send(static_cast<int>(socket), data, size, flags);
    if (sent < 0 && errno == EINTR) continue;
    return sent < 0 ? -1 : static_cast<long>(sent);
  }
}

long Receive(Socket socket, char* data, std::size_t size) {
  for (;;) {
    const ssize_t got = ::recv(static_cast<int>(socket), data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? -1 : static_cast<long>(got);
  }
}

void ShutdownSending(Socket socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
}

void Close(Socket socket) {
  ::close(static_cast<int>(socket));
}

void Reset(Socket socket) {
  const linger abort{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(static_cast<int>(socket));
}

struct Waiter::State {
  int stopFd = -1;  // readable once stopped
};

Waiter::Waiter() : state_(std::make_unique<State>()) {
  state_->stopFd = ::eventfd(0, EFD_CLOEXEC);
}

Waiter::~Waiter() {
  if (state_->stopFd >= 0) ::close(state_->stopFd);
}

bool Waiter::WaitReady(Socket socket, bool forWriting, std::chrono::milliseconds bound) {
  pollfd entries[2] = {
      {static_cast<int>(socket), static_cast<short>(forWriting ? POLLOUT : POLLIN), 0},
      {state_->stopFd, POLLIN, 0}};
  const int timeout = bound.count() < 0 ? -1 : static_cast<int>(bound.count());
  for (;;) {
    const int ready = ::poll(entries, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && entries[1].revents == 0;
  }
}

void Waiter::Stop() {
  const std::uint64_t one = 1;
  if (state_->stopFd >= 0) (void)!::write(state_->stopFd, &one, sizeof one);
}

}  // namespace tovik::fakes::net
