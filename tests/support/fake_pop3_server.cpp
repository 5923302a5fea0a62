#include "tests/support/fake_pop3_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "shell/platform/sockets.h"
#include "tests/support/seams.h"

namespace tovik::fakes {

namespace {

constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxRecorded = 1 << 20;  // per connection; the rest is read and dropped

}  // namespace

FakeStep Line(std::string text) {
  return {FakeStep::Kind::send, std::move(text), true};
}
FakeStep Raw(std::string bytes) {
  return {FakeStep::Kind::send, std::move(bytes), false};
}
FakeStep Receive() {
  return {FakeStep::Kind::receive, {}, false};
}
FakeStep CloseHere() {
  return {FakeStep::Kind::close, {}, false};
}
FakeStep HangUpHere() {
  return {FakeStep::Kind::hangUp, {}, false};
}
FakeStep ResetHere() {
  return {FakeStep::Kind::reset, {}, false};
}
FakeStep StaySilent() {
  return {FakeStep::Kind::silent, {}, false};
}

FakeScript GoodConversation(std::string statReply) {
  return {Line("+OK ready"), Receive(), Line("+OK user"),           Receive(),
          Line("+OK pass"),  Receive(), Line(std::move(statReply)), Receive(),
          Line("+OK bye")};
}

struct FakePop3Server::Peer {
  int fd = -1;
  std::string received;      // guarded by the server's mutex
  std::size_t consumed = 0;  // bytes of received taken by Receive steps (peer thread only)
  bool finished = false;     // guarded by the server's mutex
  std::thread thread;
};

FakePop3Server::FakePop3Server(FakeScript script, FakePop3Options options)
    : FakePop3Server(std::vector<FakeScript>{std::move(script)}, std::move(options)) {}

FakePop3Server::FakePop3Server(std::vector<FakeScript> scripts, FakePop3Options options)
    : scripts_(std::move(scripts)), options_(std::move(options)) {
  if (scripts_.empty()) scripts_.emplace_back();
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  const bool v6 = options_.address.find(':') != std::string::npos;
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(options_.port);
    if (::inet_pton(AF_INET6, options_.address.c_str(), &a->sin6_addr) != 1) {
      error_ = "bad address " + options_.address;
      return;
    }
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(options_.port);
    if (::inet_pton(AF_INET, options_.address.c_str(), &a->sin_addr) != 1) {
      error_ = "bad address " + options_.address;
      return;
    }
    size = sizeof *a;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) < 0 || ::listen(fd, 64) < 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) < 0) {
    error_ = std::string("listen on ") + options_.address + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  listenFd_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakePop3Server::~FakePop3Server() {
  const std::uint64_t one = 1;
  if (stopFd_ >= 0) (void)!::write(stopFd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone, so peers_ no longer grows.
  for (auto& peer : peers_) {
    if (peer->thread.joinable()) peer->thread.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

ConnectionFactory FakePop3Server::Factory(std::chrono::milliseconds replyTimeout,
                                          std::chrono::milliseconds connectTimeout) {
  const std::uint16_t port = port_;
  return [port, replyTimeout, connectTimeout] {
    return MakeTcpConnectionToPort(port, connectTimeout, replyTimeout);
  };
}

bool FakePop3Server::WaitForFinished(std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] {
    if (peers_.size() < count) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!peers_[i]->finished) return false;
    }
    return true;
  });
}

std::size_t FakePop3Server::Accepted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peers_.size();
}

std::string FakePop3Server::Received(std::size_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index < peers_.size() ? peers_[index]->received : std::string();
}

void FakePop3Server::AcceptLoop() {
  for (;;) {
    pollfd entries[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Waits as long as the server lives; the destructor wakes it through stopFd_.
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (peers_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    if (options_.oneByteAtATime) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    Peer* raw = peer.get();
    const FakeScript* script = &scripts_[std::min(peers_.size(), scripts_.size() - 1)];
    peers_.push_back(std::move(peer));
    raw->thread = std::thread([this, raw, script] { Play(*raw, *script); });
    changed_.notify_all();
  }
}

bool FakePop3Server::WaitReady(int fd, short events) {
  pollfd entries[2] = {{fd, events, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(entries, 2, static_cast<int>(options_.maxWait.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0 && entries[1].revents == 0;
  }
}

bool FakePop3Server::SendBytes(Peer& peer, const std::string& bytes, bool endFollows) {
  const std::size_t piece = options_.oneByteAtATime ? 1 : bytes.size();
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!WaitReady(peer.fd, POLLOUT)) return false;
    const std::size_t size = std::min(piece, bytes.size() - done);
    // Bytes that the end of the stream follows are held back and leave with the FIN in one
    // segment, so the client never sees the line without the end behind it: otherwise its next
    // command could land on a socket about to close and come back as a reset, by chance.
    const int flags = MSG_NOSIGNAL | (endFollows && done + size == bytes.size() ? MSG_MORE : 0);
    const ssize_t sent = ::send(peer.fd, bytes.data() + done, size, flags);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
    // Gives the client a chance to read each byte on its own; not a timing the tests rely on.
    if (options_.oneByteAtATime) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

bool FakePop3Server::ReadSome(Peer& peer) {
  if (!WaitReady(peer.fd, POLLIN)) return false;
  char buffer[4096];
  ssize_t got;
  do {
    got = ::recv(peer.fd, buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t keep = std::min(static_cast<std::size_t>(got),
                                    kMaxRecorded - std::min(kMaxRecorded, peer.received.size()));
  peer.received.append(buffer, keep);
  changed_.notify_all();
  return true;
}

void FakePop3Server::Drain(Peer& peer) {
  while (ReadSome(peer)) {
  }
}

void FakePop3Server::Play(Peer& peer, const FakeScript& script) {
  bool going = true;
  for (std::size_t i = 0; i < script.size() && going; ++i) {
    const FakeStep& step = script[i];
    switch (step.kind) {
      case FakeStep::Kind::send: {
        const bool endFollows =
            i + 1 < script.size() && (script[i + 1].kind == FakeStep::Kind::close ||
                                      script[i + 1].kind == FakeStep::Kind::hangUp);
        going = SendBytes(peer,
                          step.isLine ? step.bytes + (options_.lfOnly ? "\n" : "\r\n") : step.bytes,
                          endFollows);
        break;
      }
      case FakeStep::Kind::receive:
        for (;;) {
          std::size_t lf;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            lf = peer.received.find('\n', peer.consumed);
          }
          if (lf != std::string::npos) {
            peer.consumed = lf + 1;
            break;
          }
          if (!ReadSome(peer)) {
            going = false;
            break;
          }
        }
        break;
      case FakeStep::Kind::close:
        ::shutdown(peer.fd, SHUT_WR);
        going = false;
        break;
      case FakeStep::Kind::hangUp:
        ::close(peer.fd);
        peer.fd = -1;
        going = false;
        break;
      case FakeStep::Kind::reset: {
        const linger abort{1, 0};
        ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(peer.fd);
        peer.fd = -1;
        going = false;
        break;
      }
      case FakeStep::Kind::silent:
        going = false;
        break;
    }
  }
  // Whatever the client still sends is recorded until it leaves: tests see every byte.
  if (peer.fd >= 0) {
    Drain(peer);
    ::close(peer.fd);
    peer.fd = -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  peer.finished = true;
  changed_.notify_all();
}

}  // namespace tovik::fakes
