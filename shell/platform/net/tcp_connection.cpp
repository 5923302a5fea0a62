// The one real connection, over the system's transport and the TLS library's engine: every
// wait bounded and, on the window thread, sliced so that the window layer's hooks run; the line
// reader with its cap; plain, then TLS; close_notify; a Close from another thread.
#include "shell/platform/net/tcp_connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/line_reader.h"
#include "shell/platform/net/tls_engine.h"
#include "shell/platform/net/transport.h"
#include "shell/platform/sockets.h"

namespace tovik {

namespace {

using Clock = std::chrono::steady_clock;
using transport::Io;
using transport::Waited;
using Status = Io::Status;
using TlsStatusOfStep = tls::Step::Status;

// Short enough that windows repaint smoothly while a check waits.
constexpr std::chrono::milliseconds kPumpSlice{20};
// The next address of a name is tried this long after the last attempt started (RFC 8305's
// Connection Attempt Delay), or at once when every attempt so far has failed.
constexpr std::chrono::milliseconds kNextAttemptDelay{250};
// How long a Close from another thread waits for the operation it interrupted to leave.
constexpr std::chrono::seconds kCloseWait{2};

class TcpConnection;
// The connection whose call is in progress on this thread, if any.
thread_local const TcpConnection* busyOnThisThread = nullptr;

// The hooks belong to the thread that installed them (the window thread): a wait on any other
// thread runs none and waits in one go.
struct InstalledHooks {
  std::mutex mutex;
  NetworkWaitHooks hooks;
  std::thread::id thread;
};

InstalledHooks& Installed() {
  static InstalledHooks installed;
  return installed;
}

NetworkWaitHooks HooksOfThisThread() {
  InstalledHooks& installed = Installed();
  std::lock_guard<std::mutex> lock(installed.mutex);
  if (installed.thread != std::this_thread::get_id()) return {};
  return installed.hooks;
}

std::chrono::milliseconds Ceil(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return std::clamp(ms, std::chrono::milliseconds(1), std::chrono::milliseconds(1 << 30));
}

// The result of a name lookup running on a thread of its own. The thread holds its own share,
// so a lookup given up on can finish whenever it likes.
struct Lookup {
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  bool woken = false;      // the connection was closed: stop waiting
  bool abandoned = false;  // nobody will take the result
  std::vector<transport::Address> result;
};

// One connect, reply or send: begin before its first wait, pump between slices, end at the
// end. Every wait also ends when the connection is closed.
class WaitScope {
 public:
  explicit WaitScope(const std::atomic<bool>& closing)
      : hooks_(HooksOfThisThread()), closing_(closing), lastPump_(Clock::now()) {}
  ~WaitScope() {
    if (begun_ && hooks_.end) hooks_.end();
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  bool Pumping() const { return bool(hooks_.pump); }
  bool Closing() const { return closing_.load(std::memory_order_acquire); }

  // True when one of sockets is ready (or has an error or hang-up to report) before deadline;
  // false when the deadline passes or the connection is closed first.
  bool Wait(std::span<Waited> sockets, Clock::time_point deadline) {
    Begin();
    for (;;) {
      if (Closing()) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      switch (transport::Wait(sockets, Slice(deadline - now))) {
        case transport::WaitResult::ready:
          return !Closing();
        case transport::WaitResult::failed:
          return false;
        case transport::WaitResult::timedOut:
          break;
      }
      Pump();
    }
  }

  bool Wait(transport::Socket& socket, Waited::For what, Clock::time_point deadline) {
    Waited one{&socket, what};
    return Wait(std::span<Waited>(&one, 1), deadline);
  }

  // True when the lookup has finished (well or not) before deadline and the connection is open.
  bool Wait(Lookup& lookup, Clock::time_point deadline) {
    Begin();
    std::unique_lock<std::mutex> lock(lookup.mutex);
    while (!lookup.finished) {
      if (lookup.woken || Closing()) return false;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      lookup.changed.wait_for(lock, Slice(deadline - now),
                              [&] { return lookup.finished || lookup.woken; });
      if (!lookup.finished && hooks_.pump) {
        lock.unlock();
        Pump();
        lock.lock();
      }
    }
    return !Closing();
  }

  // Between reads that did not have to wait: a peer that keeps sending must not keep the
  // windows from being serviced, so the pump runs at least once a slice all the same.
  void Tick() {
    if (hooks_.pump && Clock::now() - lastPump_ >= kPumpSlice) {
      Begin();
      Pump();
    }
  }

  void Begin() {
    if (!begun_) {
      begun_ = true;
      if (hooks_.begin) hooks_.begin();
    }
  }

 private:
  // Without a pump there is nothing to do between slices: the wait goes in one.
  std::chrono::milliseconds Slice(Clock::duration left) const {
    const auto ms = Ceil(left);
    return hooks_.pump ? std::min(ms, kPumpSlice) : ms;
  }

  void Pump() {
    if (hooks_.pump) hooks_.pump();
    lastPump_ = Clock::now();
  }

  NetworkWaitHooks hooks_;
  const std::atomic<bool>& closing_;
  bool begun_ = false;
  Clock::time_point lastPump_;
};

// RFC 8305's order: the families take turns, starting with the resolver's first choice.
std::vector<transport::Address> Interleaved(std::vector<transport::Address> addresses) {
  if (addresses.size() < 3) return addresses;
  std::vector<transport::Address> first, other;
  for (transport::Address& a : addresses) {
    (a.family == addresses.front().family ? first : other).push_back(a);
  }
  std::vector<transport::Address> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

class TcpConnection final : public Connection {
 public:
  TcpConnection(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds replyTimeout,
                std::optional<std::uint16_t> portOverride)
      : connectTimeout_(connectTimeout),
        replyTimeout_(replyTimeout),
        portOverride_(portOverride),
        stream_(*this),
        reader_([this](std::span<char> buffer) { return Fill(buffer); }) {}

  ~TcpConnection() override { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool Create() override {
    Close();
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = false;
    interrupted_ = false;
    triedOnce_ = false;
    readSince_ = false;
    tlsBroken_ = false;
    // A host without IPv4 can still reach the server over IPv6.
    for (const int family : {transport::kInet, transport::kInet6}) {
      auto socket = std::make_unique<transport::Socket>(family);
      if (socket->Valid()) {
        socket_ = std::move(socket);
        return true;
      }
    }
    return false;
  }

  bool Connect(const std::string& host, std::uint16_t port) override {
    Operation operation(*this);
    // A name with a NUL in it would be looked up as its first part only: another host.
    if (closing_ || host.empty() || host.find('\0') != std::string::npos) return false;
    // The name lookup counts against the connect bound, and so does a TLS handshake at once.
    const auto deadline = Clock::now() + connectTimeout_;
    connectDeadline_ = deadline;
    WaitScope scope(closing_);
    std::vector<transport::Address> addresses =
        Resolve(host, portOverride_.value_or(port), deadline, scope);
    if (addresses.empty()) return false;
    return Race(Interleaved(std::move(addresses)), deadline, scope);
  }

  void WriteAll(std::string_view data) override {
    Operation operation(*this);
    if (!Usable()) throw ConnectionError("send: not connected");
    WaitScope scope(closing_);
    const auto deadline = Clock::now() + replyTimeout_;
    while (!data.empty()) {
      Waited::For want = Waited::For::write;
      if (tls_) {
        const tls::Step step = tls_->Encrypt(data);
        switch (step.status) {
          case TlsStatusOfStep::done:
            data.remove_prefix(step.count);
            continue;
          case TlsStatusOfStep::wantRead:
            want = Waited::For::read;
            break;
          case TlsStatusOfStep::wantWrite:
            break;
          case TlsStatusOfStep::ended:
            return;  // the stream is over; the next read says so
          case TlsStatusOfStep::failed:
            tlsBroken_ = true;
            ThrowFailure(TheServersWordFor(step));
        }
      } else {
        const Io sent = socket_->Send(data);
        switch (sent.status) {
          case Status::done:
            data.remove_prefix(sent.count);
            continue;
          case Status::wouldBlock:
            break;
          case Status::ended:
            return;  // the stream is over; the next read says so
          case Status::failed:
            if (scope.Closing()) return;
            throw ConnectionError(transport::Describe("send", sent.error));
        }
      }
      if (!scope.Wait(*socket_, want, deadline)) {
        // Closed meanwhile: the stream is over, and the next read says so.
        if (scope.Closing()) return;
        throw ConnectionError("send: timed out");
      }
    }
  }

  ReadStatus ReadLine(std::string& line) override {
    Operation operation(*this);
    if (!Usable()) {
      line.clear();
      return ReadStatus::ended;
    }
    WaitScope scope(closing_);
    scope_ = &scope;
    deadline_ = Clock::now() + replyTimeout_;
    struct Reset {
      TcpConnection* self;
      ~Reset() { self->scope_ = nullptr; }
    } reset{this};
    return reader_.ReadLine(line);
  }

  TlsResult StartTls(const std::string& serverName) override {
    Operation operation(*this);
    if (!Usable() || tls_) return {TlsStatus::failed, "not connected"};
    // Bytes that came in the clear after the STLS reply are not the server's protected words.
    reader_.DropBuffered();
    const auto deadline = readSince_ ? Clock::now() + connectTimeout_ : connectDeadline_;
    TlsResult result;
    try {
      result = Handshake(serverName, deadline);
    } catch (const ConnectionError& error) {
      // A reset or a failing send in the handshake is the handshake's failure, not the check's.
      result = {TlsStatus::failed, error.what()};
    }
    if (result.status != TlsStatus::ok) {
      tls_.reset();
      tlsBroken_ = true;
    }
    return result;
  }

  // From the connection's own thread, or any other: a wait in progress on another thread ends
  // at once (a read as ended, a connect as failed, a send as if the peer had ended), and that
  // operation returns before this does (bounded; else it closes the connection as it returns).
  void Close() override {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_.store(true, std::memory_order_release);
    if (busy_ > 0) {
      interrupted_ = true;
      if (socket_) socket_->Interrupt();
      for (const auto& attempt : attempts_) attempt->Interrupt();
      if (lookup_) {
        std::lock_guard<std::mutex> lookupLock(lookup_->mutex);
        lookup_->woken = true;
        lookup_->changed.notify_all();
      }
      // A call of this thread's own (from a hook) closes it as it returns.
      if (busyOnThisThread == this) return;
      lock.unlock();
      const auto giveUp = Clock::now() + kCloseWait;
      while (busy_ > 0 && Clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      lock.lock();
      if (busy_ > 0) return;  // the call closes it as it returns
    }
    TearDown();
  }

 private:
  // Marks a call in progress, so that a Close from another thread knows whom to wait for.
  class Operation {
   public:
    explicit Operation(TcpConnection& self) : self_(self), outer_(busyOnThisThread) {
      std::lock_guard<std::mutex> lock(self_.mutex_);
      ++self_.busy_;
      busyOnThisThread = &self_;
    }
    ~Operation() {
      std::lock_guard<std::mutex> lock(self_.mutex_);
      busyOnThisThread = outer_;
      if (--self_.busy_ == 0 && self_.closing_) self_.TearDown();
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

   private:
    TcpConnection& self_;
    const TcpConnection* outer_;
  };

  // The engine's way to the socket.
  class EngineStream final : public tls::Stream {
   public:
    explicit EngineStream(TcpConnection& self) : self_(self) {}
    Io Send(std::string_view data) override { return self_.socket_->Send(data); }
    Io Receive(std::span<char> buffer) override {
      const Io got = self_.socket_->Receive(buffer);
      if (got.status == Status::done) self_.readSince_ = true;
      return got;
    }

   private:
    TcpConnection& self_;
  };

  // A server that refuses the handshake's outcome (TLS 1.3: a client certificate it wanted)
  // sends an alert and closes, and a send that follows meets the reset of that close: the alert
  // already there says why, better than the reset.
  tls::Step TheServersWordFor(const tls::Step& failedSend) {
    if (failedSend.ofTlsLayer) return failedSend;
    char scratch[256];
    const tls::Step pending = tls_->Decrypt(scratch);
    return pending.status == TlsStatusOfStep::failed && pending.ofTlsLayer ? pending : failedSend;
  }

  [[noreturn]] static void ThrowFailure(const tls::Step& step) {
    if (step.ofTlsLayer) throw TlsError(step.failure.reason);
    throw ConnectionError(step.failure.reason);
  }

  bool Usable() const { return socket_ && connected_ && !tlsBroken_ && !closing_; }

  // Called with mutex_ held, by Close or by the last operation to end after one.
  void TearDown() {
    if (tls_ && socket_ && connected_ && !tlsBroken_ && !interrupted_) tls_->CloseNotify();
    tls_.reset();
    attempts_.clear();
    socket_.reset();
    connected_ = false;
  }

  // The addresses of host within deadline (none when it does not resolve in time). A name that
  // needs the resolver is looked up on a thread of its own, so that the wait is ours to bound,
  // to keep painted and to end by Close.
  std::vector<transport::Address> Resolve(const std::string& host, std::uint16_t port,
                                          Clock::time_point deadline, WaitScope& scope) {
    if (auto atOnce = transport::ResolveAtOnce(host, port)) return std::move(*atOnce);
    auto lookup = std::make_shared<Lookup>();
    try {
      std::thread([lookup, host, port] {
        std::vector<transport::Address> result = transport::ResolveBlocking(host, port);
        std::lock_guard<std::mutex> lock(lookup->mutex);
        if (!lookup->abandoned) lookup->result = std::move(result);
        lookup->finished = true;
        lookup->changed.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return {};
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lookup_ = lookup;
    }
    const bool finished = scope.Wait(*lookup, deadline);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lookup_.reset();
    }
    std::lock_guard<std::mutex> lock(lookup->mutex);
    if (!finished) {
      lookup->abandoned = true;
      return {};
    }
    return std::move(lookup->result);
  }

  // A socket for the next attempt: the one Create made serves the first attempt of its family;
  // any other needs a fresh one, since a failed connect leaves a socket unusable.
  std::unique_ptr<transport::Socket> SocketFor(int family) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ && socket_->Family() == family && !triedOnce_) {
      triedOnce_ = true;
      return std::move(socket_);
    }
    triedOnce_ = true;
    socket_.reset();
    return std::make_unique<transport::Socket>(family);
  }

  void Keep(std::unique_ptr<transport::Socket> attempt) {
    std::lock_guard<std::mutex> lock(mutex_);
    attempts_.push_back(std::move(attempt));
  }

  bool Won(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = std::move(attempts_[index]);
    attempts_.clear();
    connected_ = !closing_;
    return connected_;
  }

  void Drop(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    attempts_.erase(attempts_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void DropAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    attempts_.clear();
  }

  // Connects to the first of addresses that answers: the next attempt starts when the last one
  // has had its delay or has failed, earlier ones go on meanwhile, all within deadline.
  bool Race(const std::vector<transport::Address>& addresses, Clock::time_point deadline,
            WaitScope& scope) {
    std::size_t next = 0;
    auto nextStart = Clock::now();
    std::vector<Waited> waited;
    for (;;) {
      if (scope.Closing()) break;
      const auto now = Clock::now();
      if (now >= deadline) break;
      if (next < addresses.size() && (attempts_.empty() || now >= nextStart)) {
        const transport::Address& address = addresses[next++];
        nextStart = now + kNextAttemptDelay;
        std::unique_ptr<transport::Socket> socket = SocketFor(address.family);
        if (!socket->Valid()) continue;
        const Io started = socket->StartConnect(address);
        if (started.status == Status::wouldBlock) {
          Keep(std::move(socket));
        } else if (started.status == Status::done) {
          Keep(std::move(socket));
          return Won(attempts_.size() - 1);
        } else {
          nextStart = now;  // refused at once: the next one need not wait
        }
        continue;
      }
      if (attempts_.empty()) break;
      waited.clear();
      for (const auto& attempt : attempts_) waited.push_back({attempt.get(), Waited::For::connect});
      if (!scope.Wait(waited, next < addresses.size() ? std::min(nextStart, deadline) : deadline)) {
        continue;  // the next start is due, or the loop ends at the deadline or the close
      }
      for (std::size_t i = waited.size(); i-- > 0;) {
        if (!waited[i].ready) continue;
        const Io result = attempts_[i]->FinishConnect();
        if (result.status == Status::done) return Won(i);
        Drop(i);
        nextStart = Clock::now();
        // The connection stood and the server reset it before we looked: not an address
        // that cannot be reached but a reset connection, as it would have been a moment later.
        if (transport::IsReset(result.error)) {
          DropAll();
          throw ConnectionError(transport::Describe("connect", result.error));
        }
      }
    }
    DropAll();
    return false;
  }

  TlsResult Handshake(const std::string& serverName, Clock::time_point deadline) {
    // A name with a NUL in it would be checked as its first part only: another name.
    if (serverName.empty() || serverName.find('\0') != std::string::npos) {
      return {TlsStatus::failed, "no server name to check the certificate against"};
    }
    tls_ = tls::NewEngine(stream_);
    if (const TlsResult started = tls_->Start(serverName); started.status != TlsStatus::ok) {
      return started;
    }
    const TlsResult timedOut{TlsStatus::failed,
                             "the handshake did not finish within the connect bound"};
    WaitScope scope(closing_);
    for (;;) {
      if (Clock::now() >= deadline) return timedOut;
      const tls::Step step = tls_->Handshake();
      switch (step.status) {
        case TlsStatusOfStep::done:
          return {TlsStatus::ok, {}};
        case TlsStatusOfStep::wantRead:
        case TlsStatusOfStep::wantWrite:
          if (!scope.Wait(
                  *socket_,
                  step.status == TlsStatusOfStep::wantRead ? Waited::For::read : Waited::For::write,
                  deadline)) {
            if (scope.Closing()) return {TlsStatus::failed, "the connection was closed"};
            return timedOut;
          }
          break;
        case TlsStatusOfStep::ended:
          return {TlsStatus::failed, "handshake: the server closed the connection"};
        case TlsStatusOfStep::failed:
          return step.failure;
      }
    }
  }

  // A peer that keeps sending must not keep the check past its bound: the bound and the pump
  // are looked at before every read, not only when a read has to wait.
  bool ReplyTimeLeft() {
    if (!scope_ || Clock::now() >= deadline_) return false;
    scope_->Tick();
    return true;
  }

  SourceRead Fill(std::span<char> buffer) {
    for (;;) {
      if (scope_->Closing()) return {SourceRead::Status::ended, 0};
      if (!ReplyTimeLeft()) return {SourceRead::Status::timedOut, 0};
      Waited::For want = Waited::For::read;
      if (tls_) {
        const tls::Step step = tls_->Decrypt(buffer);
        switch (step.status) {
          case TlsStatusOfStep::done:
            // Nothing for us in what came (a record of the protocol's own): read on.
            if (step.count == 0) continue;
            return {SourceRead::Status::data, step.count};
          case TlsStatusOfStep::ended:
            return {SourceRead::Status::ended, 0};
          case TlsStatusOfStep::wantRead:
            break;
          case TlsStatusOfStep::wantWrite:
            want = Waited::For::write;
            break;
          case TlsStatusOfStep::failed:
            if (scope_->Closing()) return {SourceRead::Status::ended, 0};
            tlsBroken_ = true;
            ThrowFailure(step);
        }
      } else {
        // With nothing to do between slices, one call waits and reads.
        const bool pumping = scope_->Pumping();
        if (!pumping) scope_->Begin();
        const Io got = pumping ? socket_->Receive(buffer)
                               : socket_->ReceiveWaiting(buffer, Ceil(deadline_ - Clock::now()));
        switch (got.status) {
          case Status::done:
            readSince_ = true;
            return {SourceRead::Status::data, got.count};
          case Status::ended:
            return {SourceRead::Status::ended, 0};
          case Status::failed:
            if (scope_->Closing()) return {SourceRead::Status::ended, 0};
            throw ConnectionError(transport::Describe("recv", got.error));
          case Status::wouldBlock:
            if (!pumping) continue;  // the loop looks at the bound
            break;
        }
      }
      if (!scope_->Wait(*socket_, want, deadline_)) {
        return {scope_->Closing() ? SourceRead::Status::ended : SourceRead::Status::timedOut, 0};
      }
    }
  }

  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds replyTimeout_;
  std::optional<std::uint16_t> portOverride_;
  // Guards what a Close from another thread touches: the sockets, the lookup, the counts.
  std::mutex mutex_;
  std::atomic<int> busy_{0};  // calls in progress (changed with mutex_ held)
  std::atomic<bool> closing_{false};
  bool interrupted_ = false;  // a Close cut a wait short: no close_notify on that socket
  std::unique_ptr<transport::Socket> socket_;
  std::vector<std::unique_ptr<transport::Socket>> attempts_;  // connects in flight
  std::shared_ptr<Lookup> lookup_;
  bool triedOnce_ = false;
  bool connected_ = false;
  bool readSince_ = false;  // a byte has come since the connect
  bool tlsBroken_ = false;  // a TLS handshake or record failed: nothing more goes over it
  Clock::time_point connectDeadline_{};
  EngineStream stream_;
  std::unique_ptr<tls::Engine> tls_;
  LineReader reader_;
  WaitScope* scope_ = nullptr;  // the wait of the ReadLine in progress
  Clock::time_point deadline_{};
};

}  // namespace

bool AfxSocketInit() {
  if (!transport::Start()) return false;
  SetDefaultConnectionFactory([] { return MakeTcpConnection(); });
  return true;
}

std::unique_ptr<Connection> MakeTcpConnection(std::chrono::milliseconds connectTimeout,
                                              std::chrono::milliseconds replyTimeout) {
  return MakeTcpConnectionTo(std::nullopt, connectTimeout, replyTimeout);
}

std::unique_ptr<Connection> MakeTcpConnectionTo(std::optional<std::uint16_t> port,
                                                std::chrono::milliseconds connectTimeout,
                                                std::chrono::milliseconds replyTimeout) {
  return std::make_unique<TcpConnection>(connectTimeout, replyTimeout, port);
}

void SetNetworkWaitHooks(NetworkWaitHooks newHooks) {
  InstalledHooks& installed = Installed();
  std::lock_guard<std::mutex> lock(installed.mutex);
  const bool any = newHooks.begin || newHooks.pump || newHooks.end;
  installed.hooks = std::move(newHooks);
  installed.thread = any ? std::this_thread::get_id() : std::thread::id();
}

}  // namespace tovik
