// The socket layer on POSIX sockets: non-blocking sockets waited on with poll, every wait
// bounded, the window layer's hooks run while waiting.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/line_reader.h"
#include "shell/platform/sockets.h"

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
  return std::string(what) + ": " + std::generic_category().message(error);
}

// One connect, reply or send: begin before its first wait, pump between slices, end at the end.
class WaitScope {
 public:
  WaitScope() : hooks_(CurrentHooks()) {}
  ~WaitScope() {
    if (begun_ && hooks_.end) hooks_.end();
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // True when fd is ready for events (or has an error or hang-up to report) before deadline.
  bool Wait(int fd, short events, Clock::time_point deadline) {
    Begin();
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      // Without a pump there is nothing to do between slices: wait in one go.
      if (hooks_.pump) left = std::min(left, kPumpSlice);
      left = std::min(left, std::chrono::milliseconds(1 << 30));
      pollfd entry{fd, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      if (hooks_.pump) hooks_.pump();
    }
  }

  // True when the name lookup has finished (well or not) before deadline.
  bool WaitForLookup(gaicb* lookup, Clock::time_point deadline) {
    Begin();
    gaicb* const list[] = {lookup};
    while (::gai_error(lookup) == EAI_INPROGRESS) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                 hooks_.pump ? kPumpSlice : std::chrono::milliseconds(1 << 30));
      const timespec slice{static_cast<time_t>(left.count() / 1000),
                           static_cast<long>(left.count() % 1000) * 1000000};
      ::gai_suspend(list, 1, &slice);
      if (hooks_.pump) hooks_.pump();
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

// The addresses of host within deadline (nullptr when it does not resolve in time); the lookup
// runs in the resolver's own thread so that the wait is ours to bound and to keep painted.
addrinfo* Resolve(const std::string& host, const std::string& service, Clock::time_point deadline,
                  WaitScope& scope) {
  struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
  };
  // An address written as numbers needs no resolver: no thread, no wait.
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_protocol = IPPROTO_TCP;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) return found;

  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = service;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_protocol = IPPROTO_TCP;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return nullptr;
  if (scope.WaitForLookup(&lookup->request, deadline)) {
    return ::gai_error(&lookup->request) == 0 ? lookup->request.ar_result : nullptr;
  }
  switch (::gai_cancel(&lookup->request)) {
    case EAI_ALLDONE:
      if (lookup->request.ar_result != nullptr) ::freeaddrinfo(lookup->request.ar_result);
      break;
    case EAI_NOTCANCELED:
      // Still running in the resolver's thread, which writes into it when done: it must stay.
      lookup.release();
      break;
    default:
      break;
  }
  return nullptr;
}

int OpenSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
      fd_ = OpenSocket(family);
      family_ = family;
      if (fd_ >= 0) return true;
    }
    return false;
  }

  bool Connect(const std::string& host, std::uint16_t port) override {
    // A name with a NUL in it would be looked up as its first part only: another host.
    if (host.find('\0') != std::string::npos) return false;
    const std::string service = std::to_string(portOverride_.value_or(port));
    // The name lookup counts against the connect bound.
    const auto deadline = Clock::now() + connectTimeout_;
    WaitScope scope;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(
        Resolve(host, service, deadline, scope), &::freeaddrinfo);
    const addrinfo* found = addresses.get();
    if (found == nullptr) return false;
    bool connected = false;
    std::size_t left = 0;
    for (const addrinfo* a = found; a; a = a->ai_next) ++left;
    // Each address gets an equal share of what is left of the bound, so an address that never
    // answers (a dead IPv6 route) leaves time for the next one; the last gets all that remains.
    for (const addrinfo* a = found; a && !connected; a = a->ai_next, --left) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      const auto share = (deadline - now) / static_cast<long>(left);
      connected = TryAddress(*a, now + share, scope);
    }
    return connected;
  }

  void WriteAll(std::string_view data) override {
    if (fd_ < 0 || !connected_) throw ConnectionError("send: not connected");
    NotePeerEnd();
    WaitScope scope;
    const auto deadline = Clock::now() + replyTimeout_;
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!scope.Wait(fd_, POLLOUT, deadline)) throw ConnectionError("send: timed out");
      } else if (peerEnded_) {
        return;  // the stream is over; the next read says so
      } else {
        throw ConnectionError(Describe("send", sent < 0 ? errno : EPIPE));
      }
    }
  }

  ReadStatus ReadLine(std::string& line) override {
    if (fd_ < 0 || !connected_) {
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
  }

 private:
  bool TryAddress(const addrinfo& address, Clock::time_point deadline, WaitScope& scope) {
    // The socket that Create made serves the first address of its family; any other attempt
    // needs a fresh one, since a failed connect leaves a socket unusable.
    if (fd_ < 0 || family_ != address.ai_family || triedOnce_) {
      Close();
      fd_ = OpenSocket(address.ai_family);
      family_ = address.ai_family;
      if (fd_ < 0) return false;
    }
    triedOnce_ = true;
    int result;
    do {
      result = ::connect(fd_, address.ai_addr, address.ai_addrlen);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno == EINPROGRESS) {
      if (!scope.Wait(fd_, POLLOUT, deadline)) return false;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
      // The connection stood and the server reset it before we looked: not an address that
      // cannot be reached but a reset connection, as it would have been a moment later.
      if (error == ECONNRESET) throw ConnectionError(Describe("connect", error));
      result = error == 0 ? 0 : -1;
    }
    connected_ = result == 0;
    return connected_;
  }

  // A server that ended the stream in an orderly way (FIN) before we send answers what we send
  // with a reset, which can then overtake its end. Noting the end before sending lets such a
  // reset read as the end it follows, not as a failure of the connection. A reset already
  // pending shows as POLLERR and is left a reset.
  void NotePeerEnd() {
    pollfd entry{fd_, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLRDHUP) && !(entry.revents & POLLERR)) {
      peerEnded_ = true;
    }
  }

  SourceRead Fill(std::span<char> buffer) {
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got > 0) return {SourceRead::Status::data, static_cast<std::size_t>(got)};
      if (got == 0) return {SourceRead::Status::ended, 0};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (peerEnded_) return {SourceRead::Status::ended, 0};
        throw ConnectionError(Describe("recv", errno));
      }
      if (!scope_ || !scope_->Wait(fd_, POLLIN, deadline_)) {
        return {SourceRead::Status::timedOut, 0};
      }
    }
  }

  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds replyTimeout_;
  std::optional<std::uint16_t> portOverride_;
  int fd_ = -1;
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
  // Every send passes MSG_NOSIGNAL, so a closed peer gives EPIPE rather than SIGPIPE and the
  // process's signal handling is left alone.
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
