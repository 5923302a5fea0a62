// The socket layer on Winsock 2: non-blocking sockets, every wait bounded and cut into slices
// between which the window layer's hooks run. A connect is waited on with select, which reports
// a failed connect on every Windows version; data with WSAPoll, which alone tells a reset from
// an orderly close on every system we run on.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/line_reader.h"
#include "shell/platform/sockets.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik {

namespace {

using Clock = std::chrono::steady_clock;

// Short enough that windows repaint smoothly while a check waits.
constexpr std::chrono::milliseconds kPumpSlice{20};

std::mutex hooksMutex;
NetworkWaitHooks hooks;

NetworkWaitHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(hooksMutex);
  return hooks;
}

std::string Describe(const char* what, int error) {
  return std::string(what) + ": " + win32::ErrorText(static_cast<DWORD>(error));
}

// Milliseconds left until deadline for one slice: at most kPumpSlice when windows are to be
// pumped, never negative.
int SliceMs(Clock::time_point deadline, bool pumping) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  left = std::max(left, std::chrono::milliseconds(0));
  if (pumping) left = std::min(left, kPumpSlice);
  return static_cast<int>(std::min(left, std::chrono::milliseconds(1 << 30)).count());
}

// The result of a name lookup running on a thread of its own. The thread holds its own share,
// so a lookup given up on can finish whenever it likes.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  ADDRINFOW* result = nullptr;
  bool abandoned = false;  // nobody will take the result: the thread frees it
};

// One connect, reply or send: begin before its first wait, pump between slices, end at the end.
class WaitScope {
 public:
  WaitScope() : hooks_(CurrentHooks()) {}
  ~WaitScope() {
    if (begun_ && hooks_.end) hooks_.end();
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // The events of s (events asked, or an error or hang-up) before deadline; 0 when none came.
  short Poll(SOCKET s, short events, Clock::time_point deadline) {
    Begin();
    for (;;) {
      if (Clock::now() >= deadline) return 0;
      WSAPOLLFD entry{};
      entry.fd = s;
      entry.events = events;
      const int ready = ::WSAPoll(&entry, 1, SliceMs(deadline, bool(hooks_.pump)));
      if (ready > 0) return entry.revents;
      if (ready < 0) return POLLERR;
      if (hooks_.pump) hooks_.pump();
    }
  }

  // True when the connect on s has ended (well or not) before deadline.
  bool WaitConnected(SOCKET s, Clock::time_point deadline) {
    Begin();
    for (;;) {
      if (Clock::now() >= deadline) return false;
      const int ms = SliceMs(deadline, bool(hooks_.pump));
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval slice{ms / 1000, (ms % 1000) * 1000};
      const int ready = ::select(0, nullptr, &writable, &failed, &slice);
      if (ready != 0) return ready > 0;
      if (hooks_.pump) hooks_.pump();
    }
  }

  // True when the lookup has finished (well or not) before deadline.
  bool WaitForLookup(Lookup& lookup, Clock::time_point deadline) {
    Begin();
    std::unique_lock<std::mutex> lock(lookup.mutex);
    while (!lookup.finished) {
      if (Clock::now() >= deadline) return false;
      const auto slice = std::chrono::milliseconds(SliceMs(deadline, bool(hooks_.pump)));
      lookup.done.wait_for(lock, slice, [&] { return lookup.finished; });
      if (!lookup.finished && hooks_.pump) {
        lock.unlock();
        hooks_.pump();
        lock.lock();
      }
    }
    return true;
  }

 private:
  void Begin() {
    if (!begun_) {
      begun_ = true;
      if (hooks_.begin) hooks_.begin();
    }
  }

  NetworkWaitHooks hooks_;
  bool begun_ = false;
};

struct FreeAddresses {
  void operator()(ADDRINFOW* list) const {
    if (list != nullptr) ::FreeAddrInfoW(list);
  }
};
using Addresses = std::unique_ptr<ADDRINFOW, FreeAddresses>;

ADDRINFOW Hints(int flags) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

// The addresses of host within deadline (empty when it does not resolve in time). The system's
// lookup blocks, so it runs on a thread of its own and the wait stays ours to bound and to keep
// painted.
Addresses Resolve(const std::wstring& host, const std::wstring& service, Clock::time_point deadline,
                  WaitScope& scope) {
  // An address written as numbers needs no resolver: no thread, no wait.
  const ADDRINFOW numeric = Hints(AI_NUMERICHOST);
  ADDRINFOW* found = nullptr;
  if (::GetAddrInfoW(host.c_str(), service.c_str(), &numeric, &found) == 0) {
    return Addresses(found);
  }

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service] {
      const ADDRINFOW hints = Hints(0);
      ADDRINFOW* result = nullptr;
      if (::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &result) != 0) result = nullptr;
      std::lock_guard<std::mutex> lock(lookup->mutex);
      if (lookup->abandoned) {
        if (result != nullptr) ::FreeAddrInfoW(result);
      } else {
        lookup->result = result;
      }
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  const bool finished = scope.WaitForLookup(*lookup, deadline);
  std::lock_guard<std::mutex> lock(lookup->mutex);
  if (!finished) {
    lookup->abandoned = true;
    return nullptr;
  }
  return Addresses(std::exchange(lookup->result, nullptr));
}

// The system's sockets work once started; every connection may start them, the first does.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// A non-blocking socket that the programs we start do not inherit.
SOCKET OpenSocket(int family) {
  if (!StartWinsock()) return INVALID_SOCKET;
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

class TcpConnection final : public Connection {
 public:
  TcpConnection(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds replyTimeout,
                std::optional<std::uint16_t> portOverride)
      : connectTimeout_(connectTimeout),
        replyTimeout_(replyTimeout),
        portOverride_(portOverride),
        reader_([this](std::span<char> buffer) { return Fill(buffer); }) {}

  ~TcpConnection() override { Close(); }

  bool Create() override {
    Close();
    // A host without IPv4 can still reach the server over IPv6.
    for (const int family : {AF_INET, AF_INET6}) {
      socket_ = OpenSocket(family);
      family_ = family;
      if (socket_ != INVALID_SOCKET) return true;
    }
    return false;
  }

  bool Connect(const std::string& host, std::uint16_t port) override {
    // A name with a NUL in it would be looked up as its first part only: another host.
    if (host.find('\0') != std::string::npos) return false;
    const std::optional<std::wstring> wideHost = win32::Widen(host);
    if (!wideHost || wideHost->empty()) return false;
    const std::wstring service = std::to_wstring(portOverride_.value_or(port));
    // The name lookup counts against the connect bound.
    const auto deadline = Clock::now() + connectTimeout_;
    WaitScope scope;
    const Addresses addresses = Resolve(*wideHost, service, deadline, scope);
    if (!addresses) return false;
    bool connected = false;
    std::size_t left = 0;
    for (const ADDRINFOW* a = addresses.get(); a; a = a->ai_next) ++left;
    // Each address gets an equal share of what is left of the bound, so an address that never
    // answers (a dead IPv6 route) leaves time for the next one; the last gets all that remains.
    for (const ADDRINFOW* a = addresses.get(); a && !connected; a = a->ai_next, --left) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      const auto share = (deadline - now) / static_cast<long>(left);
      connected = TryAddress(*a, now + share, scope);
    }
    return connected;
  }

  void WriteAll(std::string_view data) override {
    if (socket_ == INVALID_SOCKET || !connected_) throw ConnectionError("send: not connected");
    NotePeerEnd();
    WaitScope scope;
    const auto deadline = Clock::now() + replyTimeout_;
    while (!data.empty()) {
      const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      const int sent = ::send(socket_, data.data(), piece, 0);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      const int error = sent < 0 ? ::WSAGetLastError() : WSAECONNRESET;
      if (error == WSAEWOULDBLOCK) {
        const short events = scope.Poll(socket_, POLLWRNORM, deadline);
        if (events == 0) throw ConnectionError("send: timed out");
        if ((events & POLLWRNORM) == 0 && !peerEnded_) {
          throw ConnectionError(Describe("send", PendingError()));
        }
      } else if (peerEnded_) {
        return;  // the stream is over; the next read says so
      } else {
        throw ConnectionError(Describe("send", error));
      }
    }
  }

  ReadStatus ReadLine(std::string& line) override {
    if (socket_ == INVALID_SOCKET || !connected_) {
      line.clear();
      return ReadStatus::ended;
    }
    WaitScope scope;
    scope_ = &scope;
    deadline_ = Clock::now() + replyTimeout_;
    struct Reset {
      TcpConnection* self;
      ~Reset() { self->scope_ = nullptr; }
    } reset{this};
    return reader_.ReadLine(line);
  }

  void Close() override {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
    connected_ = false;
  }

 private:
  bool TryAddress(const ADDRINFOW& address, Clock::time_point deadline, WaitScope& scope) {
    // The socket that Create made serves the first address of its family; any other attempt
    // needs a fresh one, since a failed connect leaves a socket unusable.
    if (socket_ == INVALID_SOCKET || family_ != address.ai_family || triedOnce_) {
      Close();
      socket_ = OpenSocket(address.ai_family);
      family_ = address.ai_family;
      if (socket_ == INVALID_SOCKET) return false;
    }
    triedOnce_ = true;
    int result = ::connect(socket_, address.ai_addr, static_cast<int>(address.ai_addrlen));
    if (result != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!scope.WaitConnected(socket_, deadline)) return false;
      const int error = PendingError();
      // The connection stood and the server reset it before we looked: not an address that
      // cannot be reached but a reset connection, as it would have been a moment later.
      if (error == WSAECONNRESET) throw ConnectionError(Describe("connect", error));
      result = error == 0 ? 0 : -1;
    }
    connected_ = result == 0;
    return connected_;
  }

  int PendingError() const {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
      error = ::WSAGetLastError();
    }
    return error;
  }

  // The state of the connection as WSAPoll sees it now: a reset shows as POLLERR (with POLLHUP),
  // the peer's orderly end as POLLHUP alone. recv and select cannot tell the two apart on every
  // system (a reset that came before the first recv can read as an end).
  short PollNow() const {
    WSAPOLLFD entry{};
    entry.fd = socket_;
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, 0) > 0 ? entry.revents : 0;
  }

  // A server that ended the stream in an orderly way (FIN) before we send answers what we send
  // with a reset, which can then overtake its end. Noting the end before sending lets such a
  // reset read as the end it follows, not as a failure of the connection. A reset already
  // pending shows as POLLERR and is left a reset.
  void NotePeerEnd() {
    const short events = PollNow();
    if ((events & POLLHUP) && !(events & POLLERR)) peerEnded_ = true;
  }

  [[noreturn]] void ThrowReset(int error) {
    throw ConnectionError(Describe("recv", error == 0 ? WSAECONNRESET : error));
  }

  SourceRead Fill(std::span<char> buffer) {
    for (;;) {
      const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
      const int got = ::recv(socket_, buffer.data(), want, 0);
      if (got > 0) return {SourceRead::Status::data, static_cast<std::size_t>(got)};
      if (got == 0) {
        if ((PollNow() & POLLERR) && !peerEnded_) ThrowReset(PendingError());
        return {SourceRead::Status::ended, 0};
      }
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) {
        if (peerEnded_) return {SourceRead::Status::ended, 0};
        ThrowReset(error);
      }
      if (!scope_) return {SourceRead::Status::timedOut, 0};
      const short events = scope_->Poll(socket_, POLLRDNORM, deadline_);
      if (events == 0) return {SourceRead::Status::timedOut, 0};
      // A reset with nothing left to read: recv would say "ended" on some systems.
      if ((events & POLLERR) && !(events & POLLRDNORM) && !peerEnded_) {
        ThrowReset(PendingError());
      }
    }
  }

  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds replyTimeout_;
  std::optional<std::uint16_t> portOverride_;
  SOCKET socket_ = INVALID_SOCKET;
  int family_ = AF_UNSPEC;
  bool triedOnce_ = false;
  bool connected_ = false;
  bool peerEnded_ = false;  // the peer's FIN was seen before a send
  LineReader reader_;
  WaitScope* scope_ = nullptr;  // the wait of the ReadLine in progress
  Clock::time_point deadline_{};
};

}  // namespace

bool AfxSocketInit() {
  if (!StartWinsock()) return false;
  SetDefaultConnectionFactory([] { return MakeTcpConnection(); });
  return true;
}

std::unique_ptr<Connection> MakeTcpConnection(std::chrono::milliseconds connectTimeout,
                                              std::chrono::milliseconds replyTimeout) {
  return std::make_unique<TcpConnection>(connectTimeout, replyTimeout, std::nullopt);
}

std::unique_ptr<Connection> MakeTcpConnectionToPort(std::uint16_t port,
                                                    std::chrono::milliseconds connectTimeout,
                                                    std::chrono::milliseconds replyTimeout) {
  return std::make_unique<TcpConnection>(connectTimeout, replyTimeout, port);
}

void SetNetworkWaitHooks(NetworkWaitHooks newHooks) {
  std::lock_guard<std::mutex> lock(hooksMutex);
  hooks = std::move(newHooks);
}

}  // namespace tovik
