// The connection's transport on Winsock 2: non-blocking sockets. A connect is waited on with
// select, which reports a failed connect on every Windows version; data with WSAPoll, which
// alone tells a reset from an orderly close on every system we run on.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "shell/platform/net/transport.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik::transport {

const int kInet = AF_INET;
const int kInet6 = AF_INET6;

namespace {

SOCKET Of(std::intptr_t handle) {
  return static_cast<SOCKET>(handle);
}

std::optional<std::vector<Address>> Lookup(const std::string& host, std::uint16_t port, int flags) {
  const std::optional<std::wstring> wideHost = win32::Widen(host);
  if (!wideHost || wideHost->empty()) return std::vector<Address>{};
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  ADDRINFOW* found = nullptr;
  if (::GetAddrInfoW(wideHost->c_str(), std::to_wstring(port).c_str(), &hints, &found) != 0) {
    return std::nullopt;
  }
  std::vector<Address> addresses = AddressesOf(found);
  ::FreeAddrInfoW(found);
  return addresses;
}

int PendingError(SOCKET s) {
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    error = ::WSAGetLastError();
  }
  return error;
}

// The state of the connection as WSAPoll sees it now: a reset shows as POLLERR (with POLLHUP),
// the peer's orderly end as POLLHUP alone. recv and select cannot tell the two apart on every
// system (a reset that came before the first recv can read as an end).
short PollNow(SOCKET s) {
  WSAPOLLFD entry{};
  entry.fd = s;
  entry.events = POLLRDNORM;
  return ::WSAPoll(&entry, 1, 0) > 0 ? entry.revents : 0;
}

}  // namespace

bool Start() {
  // The system's sockets work once started; the first caller starts them.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::optional<std::vector<Address>> ResolveAtOnce(const std::string& host, std::uint16_t port) {
  // An address written as numbers needs no resolver.
  return Lookup(host, port, AI_NUMERICHOST);
}

std::vector<Address> ResolveBlocking(const std::string& host, std::uint16_t port) {
  return Lookup(host, port, 0).value_or(std::vector<Address>{});
}

Socket::Socket(int family) : family_(family) {
  if (!Start()) return;
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return;
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return;
  }
  handle_ = static_cast<std::intptr_t>(s);
}

Socket::~Socket() {
  if (Valid()) ::closesocket(Of(handle_));
}

bool Socket::Valid() const {
  return Of(handle_) != INVALID_SOCKET;
}

Io Socket::StartConnect(const Address& address) {
  if (::connect(Of(handle_), reinterpret_cast<const sockaddr*>(address.bytes), address.length) ==
      0) {
    return {Io::Status::done, 0, 0};
  }
  const int error = ::WSAGetLastError();
  return {error == WSAEWOULDBLOCK ? Io::Status::wouldBlock : Io::Status::failed, 0, error};
}

Io Socket::FinishConnect() {
  const int error = PendingError(Of(handle_));
  return {error == 0 ? Io::Status::done : Io::Status::failed, 0, error};
}

Io Socket::Send(std::string_view data) {
  const SOCKET s = Of(handle_);
  // A server that ended the stream in an orderly way (FIN) before we send answers what we send
  // with a reset, which can then overtake its end. Noting the end before sending lets such a
  // reset read as the end it follows, not as a failure of the connection. A reset already
  // pending shows as POLLERR and is left a reset.
  const short events = PollNow(s);
  if ((events & POLLHUP) && !(events & POLLERR)) peerEnded_ = true;
  const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
  const int sent = ::send(s, data.data(), piece, 0);
  if (sent > 0) return {Io::Status::done, static_cast<std::size_t>(sent), 0};
  const int error = sent < 0 ? ::WSAGetLastError() : WSAECONNRESET;
  if (error == WSAEWOULDBLOCK) return {Io::Status::wouldBlock, 0, error};
  if (peerEnded_) return {Io::Status::ended, 0, error};
  return {Io::Status::failed, 0, error};
}

Io Socket::Receive(std::span<char> buffer) {
  const SOCKET s = Of(handle_);
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
  const int got = ::recv(s, buffer.data(), want, 0);
  if (got > 0) return {Io::Status::done, static_cast<std::size_t>(got), 0};
  if (got == 0) {
    if ((PollNow(s) & POLLERR) && !peerEnded_) {
      const int error = PendingError(s);
      return {Io::Status::failed, 0, error == 0 ? WSAECONNRESET : error};
    }
    return {Io::Status::ended, 0, 0};
  }
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK) return {Io::Status::wouldBlock, 0, error};
  if (peerEnded_) return {Io::Status::ended, 0, error};
  return {Io::Status::failed, 0, error == 0 ? WSAECONNRESET : error};
}

Io Socket::ReceiveWaiting(std::span<char> buffer, std::chrono::milliseconds timeout) {
  Waited one{this, Waited::For::read};
  if (Wait(std::span<Waited>(&one, 1), timeout) != WaitResult::ready) {
    return {Io::Status::wouldBlock, 0, 0};
  }
  return Receive(buffer);
}

void Socket::Interrupt() {
  // A shutdown does not wake every wait on every system (Wine's WSAPoll on a connection the
  // peer has not yet taken sleeps on), so waits also look at the flag between short slices.
  interrupted_ = true;
  if (Valid()) ::shutdown(Of(handle_), SD_BOTH);
}

bool IsReset(int error) {
  return error == WSAECONNRESET;
}

std::string Describe(const char* what, int error) {
  return std::string(what) + ": " + win32::ErrorText(static_cast<DWORD>(error));
}

namespace {

WaitResult WaitOnce(std::span<Waited> sockets, int ms) {
  const bool connecting = std::any_of(sockets.begin(), sockets.end(), [](const Waited& w) {
    return w.what == Waited::For::connect;
  });
  if (connecting) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    for (const Waited& w : sockets.first(std::min<std::size_t>(sockets.size(), FD_SETSIZE))) {
      FD_SET(Of(w.socket->Handle()), &writable);
      FD_SET(Of(w.socket->Handle()), &failed);
    }
    timeval slice{ms / 1000, (ms % 1000) * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, &slice);
    if (ready < 0) return WaitResult::failed;
    for (Waited& w : sockets) {
      w.ready =
          FD_ISSET(Of(w.socket->Handle()), &writable) || FD_ISSET(Of(w.socket->Handle()), &failed);
    }
    return ready > 0 ? WaitResult::ready : WaitResult::timedOut;
  }
  WSAPOLLFD few[4]{};
  std::vector<WSAPOLLFD> many;
  WSAPOLLFD* entries = few;
  if (sockets.size() > std::size(few)) {
    many.resize(sockets.size());
    entries = many.data();
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    entries[i].fd = Of(sockets[i].socket->Handle());
    entries[i].events = sockets[i].what == Waited::For::read ? POLLRDNORM : POLLWRNORM;
  }
  const int ready = ::WSAPoll(entries, static_cast<ULONG>(sockets.size()), ms);
  if (ready < 0) return WaitResult::failed;
  for (std::size_t i = 0; i < sockets.size(); ++i) sockets[i].ready = entries[i].revents != 0;
  return ready > 0 ? WaitResult::ready : WaitResult::timedOut;
}

}  // namespace

bool Socket::Interrupted() const {
  return interrupted_;
}

WaitResult Wait(std::span<Waited> sockets, std::chrono::milliseconds timeout) {
  // At most this long between looks at whether the wait was interrupted.
  constexpr std::chrono::milliseconds kInterruptSlice{50};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const Waited& w : sockets) {
      if (w.socket->Interrupted()) return WaitResult::failed;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return WaitResult::timedOut;
    const WaitResult result =
        WaitOnce(sockets, static_cast<int>(std::min(left, kInterruptSlice).count()));
    if (result != WaitResult::timedOut) return result;
  }
}

}  // namespace tovik::transport
