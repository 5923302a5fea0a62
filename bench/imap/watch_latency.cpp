// Delivery to verdict of the IMAP watch against a real server: the watch runs on its own
// thread over the platform's connection, as in the notifier; this program drops a message into
// the served maildir, waits for the watch's verdict of mail, marks the message seen and waits
// for the verdict of no mail, ROUNDS times. Prints one line per delivery ("latency_ms N") and
// per marking ("seen_ms N"). The time to paint the picture is not in it.
//
//   imap-watch-latency SERVER USER PASSWORD_FILE MAILDIR ROUNDS idle|poll|quiet [POLL_MS]
//
// poll: the server's IDLE is not used; the watch asks every POLL_MS (default 10000).
// quiet: no delivery; the watch idles for ROUNDS seconds, then ends (the server's idle cost).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/imap_watch.h"
#include "shell/platform/sockets.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class BenchEnvironment final : public tovik::WatchEnvironment {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  bool Sleep(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, duration, [&] { return stop_; });
    return !stop_;
  }
  bool TakeWake() override { return false; }
  bool Stopping() override {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  void PostVerdict(bool mailFound) override {
    std::lock_guard lock(mutex_);
    verdict_ = mailFound;
    at_ = Clock::now();
    ++count_;
    changed_.notify_all();
  }
  void PostFailure(tovik::CheckOutcome outcome) override {
    std::fprintf(stderr, "failure: %s\n", std::string(tovik::OutcomeName(outcome)).c_str());
  }
  void PostConnectionError(const std::string& what) override {
    std::fprintf(stderr, "error: %s\n", what.c_str());
  }

  // Waits for a verdict of wanted after the verdicts seen so far; its time, or nothing.
  std::optional<Clock::time_point> WaitFor(bool wanted, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    const bool got = changed_.wait_for(lock, bound, [&] { return verdict_ == wanted; });
    if (!got) return std::nullopt;
    return at_;
  }
  void Stop() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::optional<bool> verdict_;
  Clock::time_point at_;
  int count_ = 0;
};

// The real links, without IDLE for the polling rows.
class NoIdleLink final : public tovik::WatchLink {
 public:
  explicit NoIdleLink(std::unique_ptr<tovik::WatchLink> inner) : inner_(std::move(inner)) {}
  tovik::CheckOutcome Open(std::optional<bool>& mailFound) override {
    return inner_->Open(mailFound);
  }
  bool CanIdle() const override { return false; }
  tovik::CheckOutcome StartIdle() override { return inner_->StartIdle(); }
  tovik::ImapSession::IdleEvent WaitInIdle() override { return inner_->WaitInIdle(); }
  tovik::CheckOutcome EndIdle(bool& changed) override { return inner_->EndIdle(changed); }
  tovik::CheckOutcome Count(std::optional<bool>& mailFound) override {
    return inner_->Count(mailFound);
  }

 private:
  std::unique_ptr<tovik::WatchLink> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s SERVER USER PASSWORD_FILE MAILDIR ROUNDS idle|poll [POLL_MS]\n",
                 argv[0]);
    return 2;
  }
  tovik::Settings settings;
  settings.server = argv[1];
  settings.userId = argv[2];
  std::ifstream passwordFile(argv[3]);
  std::getline(passwordFile, settings.password);  // the whole line: a password may hold spaces
  const fs::path maildir = argv[4];
  const int rounds = std::atoi(argv[5]);
  const bool poll = std::string(argv[6]) == "poll";
  const bool quiet = std::string(argv[6]) == "quiet";
  const auto pollMs = std::chrono::milliseconds(argc > 7 ? std::atoi(argv[7]) : 10000);
  struct stat owner {};
  if (::stat(maildir.c_str(), &owner) != 0) return 2;

  BenchEnvironment environment;
  tovik::WatchLinkFactory links =
      tovik::ImapWatchLinks([] { return tovik::MakeTcpConnection(); }, settings);
  if (poll) {
    links = [real = links]() -> std::unique_ptr<tovik::WatchLink> {
      return std::make_unique<NoIdleLink>(real());
    };
  }
  std::thread watcher([&] {
    tovik::ImapWatch watch(environment, links,
                           poll ? pollMs : std::chrono::milliseconds(std::chrono::minutes(10)));
    watch.Run();
  });
  const auto bound = std::chrono::seconds(poll ? 3 * pollMs.count() / 1000 + 5 : 20);
  int status = 0;
  if (!environment.WaitFor(false, std::chrono::seconds(20))) {
    std::fprintf(stderr, "no first verdict\n");
    status = 1;
  }
  if (quiet && status == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(rounds));
    std::printf("idled_s %d\n", rounds);
  }
  for (int i = 0; i < rounds && status == 0 && !quiet; ++i) {
    // Names of their own: a maildir name met again would be taken for the same message.
    const std::string name = std::string(poll ? "poll" : "idle") + std::to_string(::getpid()) +
                             "_" + std::to_string(i) + ".M1P1.bench";
    const fs::path staged = maildir / "tmp" / name;
    std::ofstream(staged) << "From: a@bench.invalid\nSubject: " << i << "\n\nbody\n";
    if (::chown(staged.c_str(), owner.st_uid, owner.st_gid) != 0) status = 1;
    const auto delivered = Clock::now();
    fs::rename(staged, maildir / "new" / name);
    const auto shown = environment.WaitFor(true, bound);
    if (!shown) {
      std::fprintf(stderr, "round %d: no verdict of mail\n", i);
      status = 1;
      break;
    }
    std::printf("latency_ms %.3f\n",
                std::chrono::duration<double, std::milli>(*shown - delivered).count());
    // Seen, as a mail program marks it: the flag in the file's name under cur/.
    const auto marked = Clock::now();
    fs::rename(maildir / "new" / name, maildir / "cur" / (name + ":2,S"));
    const auto back = environment.WaitFor(false, bound);
    if (!back) {
      std::fprintf(stderr, "round %d: no verdict of no mail\n", i);
      status = 1;
      break;
    }
    std::printf("seen_ms %.3f\n",
                std::chrono::duration<double, std::milli>(*back - marked).count());
    std::fflush(stdout);
    // Spread the deliveries over the polling period, as real mail would come.
    if (poll) std::this_thread::sleep_for(pollMs / 7 * ((i % 7) + 1));
  }
  environment.Stop();
  watcher.join();
  return status;
}
