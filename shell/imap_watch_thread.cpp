#include "shell/imap_watch_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "core/check_cycle.h"
#include "core/imap_watch.h"
#include "core/server_address.h"
#include "shell/platform/network_change.h"
#include "shell/platform/sockets.h"

namespace tovik {

namespace {
constexpr auto kStopBound = std::chrono::seconds(2);
}  // namespace

bool IsImapServer(const Settings& settings) {
  const std::optional<ServerAddress> address = ParseServerAddress(settings.server);
  return address && address->protocol == MailProtocol::imap;
}

// Shared by the window thread and the watch's thread; every member is guarded by mutex_.
class ImapWatchThread::Environment final : public WatchEnvironment {
 public:
  Environment(PostedCalls& posted, const Handlers& handlers)
      : posted_(posted), handlers_(handlers) {}

  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  bool Sleep(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, duration, [&] { return stop_ || wake_; });
    return !stop_;
  }
  bool TakeWake() override {
    std::lock_guard lock(mutex_);
    return std::exchange(wake_, false);
  }
  bool Stopping() override { return stopping_.load(); }

  void PostVerdict(bool mailFound) override {
    Post([handlers = &handlers_, mailFound] { handlers->verdict(mailFound); });
  }
  void PostFailure(CheckOutcome outcome) override {
    Post([handlers = &handlers_, outcome] { handlers->failure(outcome); });
  }
  void PostConnectionError(const std::string& what) override {
    Post([handlers = &handlers_, what] { handlers->connectionError(what); });
  }

  // The watch's connections, each known here while it lives, so that Stop can close it.
  ConnectionFactory Connections(std::shared_ptr<Environment> self) {
    return [self]() -> std::unique_ptr<Connection> {
      return std::make_unique<Tracked>(MakeTcpConnection(), self);
    };
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      stopping_ = true;
      // Ends the wait the watch may be in at once.
      if (current_ != nullptr) current_->Close();
    }
    changed_.notify_all();
  }

  // The network changed: the connection in use may lead nowhere now. Closing it ends the wait
  // it is in at once, and the watch, seeing the wake, connects again without a delay.
  void Wake() {
    {
      std::lock_guard lock(mutex_);
      wake_ = true;
      if (current_ != nullptr) current_->Close();
    }
    changed_.notify_all();
  }

  void Finished() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
  }

  bool WaitFinished(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return finished_; });
  }

 private:
  class Tracked final : public Connection {
   public:
    Tracked(std::unique_ptr<Connection> inner, std::shared_ptr<Environment> environment)
        : inner_(std::move(inner)), environment_(std::move(environment)) {
      std::lock_guard lock(environment_->mutex_);
      environment_->current_ = inner_.get();
      if (environment_->stop_) inner_->Close();
    }
    ~Tracked() override {
      std::lock_guard lock(environment_->mutex_);
      if (environment_->current_ == inner_.get()) environment_->current_ = nullptr;
      inner_.reset();
    }
    bool Create() override { return inner_->Create(); }
    bool Connect(const std::string& host, std::uint16_t port) override {
      return inner_->Connect(host, port);
    }
    void WriteAll(std::string_view data) override { inner_->WriteAll(data); }
    ReadStatus ReadLine(std::string& line) override { return inner_->ReadLine(line); }
    TlsResult StartTls(const std::string& serverName) override {
      return inner_->StartTls(serverName);
    }
    void Close() override { inner_->Close(); }

   private:
    std::unique_ptr<Connection> inner_;
    std::shared_ptr<Environment> environment_;
  };

  void Post(std::function<void()> call) {
    std::lock_guard lock(mutex_);
    // After Stop nothing more goes out: the window thread may be taking the watch down.
    if (!stop_) posted_.Post(std::move(call));
  }

  PostedCalls& posted_;
  const Handlers& handlers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  bool wake_ = false;
  bool finished_ = false;
  Connection* current_ = nullptr;
};

ImapWatchThread::ImapWatchThread(const Settings& settings, Handlers handlers)
    : handlers_(std::move(handlers)),
      environment_(std::make_shared<Environment>(posted_, handlers_)) {
  WatchLinkFactory links = ImapWatchLinks(environment_->Connections(environment_), settings);
  const auto interval = std::chrono::milliseconds(CheckPeriodMs(settings.intervalMs));
  thread_ = std::thread([environment = environment_, links = std::move(links), interval] {
    try {
      ImapWatch watch(*environment, links, interval);
      watch.Run();
    } catch (const std::exception& error) {
      environment->PostConnectionError(error.what());
    }
    environment->Finished();
  });
  networkChanges_ = ListenForNetworkChanges([environment = environment_] { environment->Wake(); });
}

ImapWatchThread::~ImapWatchThread() {
  Stop();
}

void ImapWatchThread::Stop() {
  if (!thread_.joinable()) return;
  networkChanges_.reset();
  environment_->Stop();
  if (environment_->WaitFinished(kStopBound)) {
    thread_.join();
  } else {
    // Its connection is closed and it posts nothing more; what it holds it shares with itself.
    thread_.detach();
  }
}

}  // namespace tovik
