#include "tests/support/fake_pop3_server.h"

#include <algorithm>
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
  net::Socket fd = net::kNoSocket;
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
  net::Listening listening = net::Listen(options_.address, options_.port, 64);
  if (listening.socket == net::kNoSocket) {
    error_ = std::move(listening.error);
    return;
  }
  port_ = listening.port;
  listening_ = listening.socket;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakePop3Server::~FakePop3Server() {
  waiter_.Stop();
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor is gone, so peers_ no longer grows.
  for (auto& peer : peers_) {
    if (peer->thread.joinable()) peer->thread.join();
  }
  if (listening_ != net::kNoSocket) net::Close(listening_);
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
    // Waits as long as the server lives; the destructor stops the waiter.
    if (!waiter_.WaitReady(listening_, false, std::chrono::milliseconds(-1))) return;
    const net::Socket fd = net::Accept(listening_);
    if (fd == net::kNoSocket) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (peers_.size() >= kMaxConnections) {
      net::Close(fd);
      continue;
    }
    if (options_.oneByteAtATime) net::SendEachByteAlone(fd);
    auto peer = std::make_unique<Peer>();
    peer->fd = fd;
    Peer* raw = peer.get();
    const FakeScript* script = &scripts_[std::min(peers_.size(), scripts_.size() - 1)];
    peers_.push_back(std::move(peer));
    raw->thread = std::thread([this, raw, script] { Play(*raw, *script); });
    changed_.notify_all();
  }
}

bool FakePop3Server::WaitReady(net::Socket socket, bool forWriting) {
  return waiter_.WaitReady(socket, forWriting, options_.maxWait);
}

bool FakePop3Server::SendBytes(Peer& peer, const std::string& bytes, bool endFollows) {
  const std::size_t piece = options_.oneByteAtATime ? 1 : bytes.size();
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (!WaitReady(peer.fd, true)) return false;
    const std::size_t size = std::min(piece, bytes.size() - done);
    // Bytes that the end of the stream follows may wait to leave with it, so the client need
    // not see the line without the end behind it: otherwise its next command could land on a
    // socket about to close and come back as a reset, by chance (POSIX only, see fake_socket.h).
    const long sent =
        net::Send(peer.fd, bytes.data() + done, size, endFollows && done + size == bytes.size());
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
    // Gives the client a chance to read each byte on its own; not a timing the tests rely on.
    if (options_.oneByteAtATime) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

bool FakePop3Server::ReadSome(Peer& peer) {
  if (!WaitReady(peer.fd, false)) return false;
  char buffer[4096];
  const long got = net::Receive(peer.fd, buffer, sizeof buffer);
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
        net::ShutdownSending(peer.fd);
        going = false;
        break;
      case FakeStep::Kind::hangUp:
        net::Close(peer.fd);
        peer.fd = net::kNoSocket;
        going = false;
        break;
      case FakeStep::Kind::reset: {
        net::Reset(peer.fd);
        peer.fd = net::kNoSocket;
        going = false;
        break;
      }
      case FakeStep::Kind::silent:
        going = false;
        break;
    }
  }
  // Whatever the client still sends is recorded until it leaves: tests see every byte.
  if (peer.fd != net::kNoSocket) {
    Drain(peer);
    net::Close(peer.fd);
    peer.fd = net::kNoSocket;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  peer.finished = true;
  changed_.notify_all();
}

}  // namespace tovik::fakes
