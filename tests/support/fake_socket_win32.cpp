// The scripted server's sockets on Winsock. WSAPoll cannot wait on an event as well, so the
// waits poll in short slices and look at the stop flag between them.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>

#include "tests/support/fake_socket.h"

namespace tovik::fakes::net {

namespace {

constexpr std::chrono::milliseconds kSlice{20};

SOCKET Native(Socket socket) {
  return static_cast<SOCKET>(socket);
}

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Death tests start this program again with inheritable handles: no socket may go with them.
void KeepFromChildren(SOCKET s) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Listening Listen(const std::string& address, std::uint16_t port, int backlog) {
  Listening result;
  if (!StartWinsock()) {
    result.error = "WSAStartup failed";
    return result;
  }
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  int size = 0;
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
  const SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
      ::listen(s, backlog) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    result.error =
        "listen on " + address + ": Winsock error " + std::to_string(::WSAGetLastError());
    if (s != INVALID_SOCKET) ::closesocket(s);
    return result;
  }
  result.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  result.socket = static_cast<Socket>(s);
  return result;
}

Socket Accept(Socket listening) {
  const SOCKET s = ::accept(Native(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  KeepFromChildren(s);
  return static_cast<Socket>(s);
}

void SendEachByteAlone(Socket socket) {
  const BOOL on = TRUE;
  ::setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
               sizeof on);
}

long Send(Socket socket, const char* data, std::size_t size, bool /*last*/) {
  // Winsock has no way to hold bytes back for the FIN: they leave at once.
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
  const int sent = ::send(Native(socket), data, chunk, 0);
  return sent == SOCKET_ERROR ? -1 : static_cast<long>(sent);
}

long Receive(Socket socket, char* data, std::size_t size) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 20));
  const int got = ::recv(Native(socket), data, chunk, 0);
  return got == SOCKET_ERROR ? -1 : static_cast<long>(got);
}

void ShutdownSending(Socket socket) {
  ::shutdown(Native(socket), SD_SEND);
}

void Close(Socket socket) {
  ::closesocket(Native(socket));
}

void Reset(Socket socket) {
  const linger abort{1, 0};
  ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
  ::closesocket(Native(socket));
}

struct Waiter::State {
  std::atomic<bool> stopped{false};
};

Waiter::Waiter() : state_(std::make_unique<State>()) {}

Waiter::~Waiter() = default;

bool Waiter::WaitReady(Socket socket, bool forWriting, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (state_->stopped.load()) return false;
    auto slice = kSlice;
    if (bound.count() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      slice = std::min(slice, left);
    }
    WSAPOLLFD entry{Native(socket), static_cast<SHORT>(forWriting ? POLLWRNORM : POLLRDNORM), 0};
    const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(slice.count()));
    if (ready == SOCKET_ERROR) return false;
    // A reset or the end of the stream (POLLERR, POLLHUP) is ready too: the next call tells.
    if (ready > 0) return !state_->stopped.load();
  }
}

void Waiter::Stop() {
  state_->stopped.store(true);
}

}  // namespace tovik::fakes::net
