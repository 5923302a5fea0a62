// The watch's logic on a fake clock and a scripted server: renewals, probes of a silent server,
// the retry delays, reconnecting after a suspend or a network change, and which failures are
// reported.
#include "core/imap_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_connection.h"

// A row names only the fields it needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Event = ImapSession::IdleEvent;
using Seconds = std::chrono::seconds;

// One thing the server does while the watch idles, and how long after the last it comes.
struct IdleStep {
  Event event = Event::quiet;
  Seconds after = 30s;        // the reply bound, for quiet
  std::optional<bool> count;  // changed: what the count after it says
  Seconds wallJump = 0s;      // the wall clock runs ahead by this (a suspend)
  bool wake = false;          // the system says the network changed
  bool reset = false;         // the connection is reset instead
};

struct Attempt {
  CheckOutcome open = CheckOutcome::completed;
  std::optional<bool> verdict = false;
  bool canIdle = true;
  std::vector<IdleStep> steps;  // then quiet for ever
  bool endIdleFails = false;    // DONE gets no reply (a dead connection)
};

class FakeWorld : public WatchEnvironment {
 public:
  std::chrono::steady_clock::time_point now{};
  std::chrono::system_clock::time_point wall{};
  Seconds stopAt = 3600s;
  bool wake = false;
  std::vector<std::string> log;  // "12s open", "60s done", "61s verdict mail", ...
  std::vector<std::pair<Seconds, CheckOutcome>> failures;
  std::vector<Seconds> opens;

  Seconds Elapsed() const { return std::chrono::duration_cast<Seconds>(now.time_since_epoch()); }
  void Advance(std::chrono::milliseconds d) {
    now += d;
    wall += d;
  }
  void Note(const std::string& what) {
    log.push_back(std::to_string(Elapsed().count()) + "s " + what);
  }

  std::chrono::steady_clock::time_point Now() override { return now; }
  std::chrono::system_clock::time_point WallNow() override { return wall; }
  bool Sleep(std::chrono::milliseconds duration) override {
    Advance(duration);
    return !Stopping();
  }
  bool TakeWake() override { return std::exchange(wake, false); }
  bool Stopping() override { return Elapsed() >= stopAt; }
  void PostVerdict(bool mailFound) override { Note(mailFound ? "verdict mail" : "verdict none"); }
  void PostFailure(CheckOutcome outcome) override {
    failures.emplace_back(Elapsed(), outcome);
    Note("failure " + std::string(OutcomeName(outcome)));
  }
  void PostConnectionError(const std::string& what) override { Note("error " + what); }
};

class FakeLink : public WatchLink {
 public:
  FakeLink(FakeWorld& world, Attempt attempt) : world_(world), attempt_(std::move(attempt)) {}
  CheckOutcome Open(std::optional<bool>& mailFound) override {
    world_.opens.push_back(world_.Elapsed());
    world_.Note("open");
    if (attempt_.open == CheckOutcome::completed) mailFound = attempt_.verdict;
    return attempt_.open;
  }
  bool CanIdle() const override { return attempt_.canIdle; }
  CheckOutcome StartIdle() override {
    world_.Note("idle");
    return CheckOutcome::completed;
  }
  Event WaitInIdle() override {
    IdleStep step;
    if (next_ < attempt_.steps.size()) step = attempt_.steps[next_++];
    world_.Advance(step.after);
    world_.wall += step.wallJump;
    world_.wake = world_.wake || step.wake;
    if (step.reset) throw ConnectionError("recv: Connection reset by peer");
    pendingCount_ = step.count;
    return step.event;
  }
  CheckOutcome EndIdle(bool&) override {
    world_.Note("done");
    if (attempt_.endIdleFails) {
      world_.Advance(30s);
      return CheckOutcome::noStatReply;
    }
    return CheckOutcome::completed;
  }
  CheckOutcome Count(std::optional<bool>& mailFound) override {
    mailFound = pendingCount_;
    return CheckOutcome::completed;
  }

 private:
  FakeWorld& world_;
  Attempt attempt_;
  std::size_t next_ = 0;
  std::optional<bool> pendingCount_;
};

// Connection i plays attempts[i]; the last one again after that.
void RunWatch(FakeWorld& world, std::vector<Attempt> attempts,
              std::chrono::milliseconds interval = 600s) {
  std::size_t made = 0;
  ImapWatch watch(
      world,
      [&]() -> std::unique_ptr<WatchLink> {
        const Attempt& attempt = attempts[std::min(made++, attempts.size() - 1)];
        return std::make_unique<FakeLink>(world, attempt);
      },
      interval);
  watch.Run();
}

std::vector<Seconds> TimesOf(const FakeWorld& world, const std::string& what) {
  std::vector<Seconds> times;
  for (const std::string& line : world.log) {
    const std::size_t space = line.find(' ');
    if (line.substr(space + 1) == what) times.push_back(Seconds(std::stol(line.substr(0, space))));
  }
  return times;
}

TEST(ImapWatchTest, ChangesBringAFreshCountAtOnce) {
  FakeWorld world;
  world.stopAt = 200s;
  RunWatch(world, {{CheckOutcome::completed,
                    false,
                    true,
                    {{Event::changed, 3s, true}, {Event::changed, 4s, false}}}});
  const std::vector<std::string> expected = {"0s open", "0s verdict none", "0s idle",
                                             "3s done", "3s verdict mail", "3s idle",
                                             "7s done", "7s verdict none", "7s idle"};
  ASSERT_GE(world.log.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(world.log.begin(), world.log.begin() + expected.size()),
            expected);
  EXPECT_TRUE(world.failures.empty());
}

TEST(ImapWatchTest, IdleRenewedBefore25MinutesWhenTheServerKeepsTalking) {
  FakeWorld world;
  world.stopAt = 3600s;
  // "still here" every 50 s: never silent long enough to be probed.
  RunWatch(world, {{CheckOutcome::completed, false, true,
                    std::vector<IdleStep>(100, IdleStep{Event::heard, 50s})}});
  const std::vector<Seconds> renewals = TimesOf(world, "done");
  ASSERT_GE(renewals.size(), 2u);
  Seconds last = 0s;
  for (const Seconds at : renewals) {
    EXPECT_LT(at - last, 25min);
    EXPECT_GE(at - last, 20min);  // and not much more often than needed
    last = at;
  }
  EXPECT_EQ(world.opens.size(), 1u);
}

TEST(ImapWatchTest, SilentDeadConnectionFoundWithinTwoMinutes) {
  FakeWorld world;
  world.stopAt = 400s;
  Attempt dead;
  dead.endIdleFails = true;
  RunWatch(world, {dead, Attempt{}});
  ASSERT_GE(world.opens.size(), 2u);
  // Quiet for the probe's time, DONE unanswered for a reply bound, then a second's delay.
  EXPECT_LE(world.opens[1], 2min + 1s);
  EXPECT_TRUE(world.failures.empty());
}

TEST(ImapWatchTest, RetryDelaysGrowToTheInterval) {
  FakeWorld world;
  world.stopAt = 600s;
  std::vector<Attempt> attempts = {{CheckOutcome::completed, false, true, {{Event::ended, 10s}}}};
  attempts.push_back({CheckOutcome::noGreeting});
  RunWatch(world, attempts, 60s);
  std::vector<Seconds> gaps;
  for (std::size_t i = 2; i < world.opens.size(); ++i)
    gaps.push_back(world.opens[i] - world.opens[i - 1]);
  ASSERT_GE(gaps.size(), 8u);
  EXPECT_EQ(world.opens[1] - 10s, 1s);  // the first retry after the drop
  const std::vector<Seconds> expected = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  EXPECT_EQ(std::vector<Seconds>(gaps.begin(), gaps.begin() + 8), expected);
}

TEST(ImapWatchTest, ReconnectsAtOnceAfterASuspendOrANetworkChange) {
  // A network change closes the connection, which ends the wait with its end or an error.
  for (const IdleStep step : {IdleStep{Event::quiet, 30s, std::nullopt, 3600s},
                              IdleStep{Event::quiet, 30s, std::nullopt, 0s, true},
                              IdleStep{Event::ended, 30s, std::nullopt, 0s, true},
                              IdleStep{Event::quiet, 30s, std::nullopt, 0s, true, true}}) {
    FakeWorld world;
    world.stopAt = 100s;
    RunWatch(world, {{CheckOutcome::completed, false, true, {step}}, Attempt{}});
    ASSERT_GE(world.opens.size(), 2u);
    EXPECT_EQ(world.opens[1], 30s) << "no delay before the reconnect";
    EXPECT_TRUE(world.failures.empty());
  }
}

TEST(ImapWatchTest, HealedDropShowsNothing) {
  FakeWorld world;
  world.stopAt = 3000s;
  RunWatch(world,
           {{CheckOutcome::completed,
             true,
             true,
             {{Event::quiet, 30s}, {Event::quiet, 1s, {}, 0s, false, true}}},
            {CheckOutcome::noGreeting},
            {CheckOutcome::connectFailed},
            {CheckOutcome::completed, true}},
           600s);
  EXPECT_TRUE(world.failures.empty());
  EXPECT_EQ(TimesOf(world, "verdict mail").size(), 2u);
  for (const std::string& line : world.log) EXPECT_EQ(line.find("error"), std::string::npos);
}

TEST(ImapWatchTest, PersistentFailureReportedOnceAfterAnInterval) {
  FakeWorld world;
  world.stopAt = 3000s;
  RunWatch(world,
           {{CheckOutcome::completed, false, true, {{Event::ended, 100s}}},
            {CheckOutcome::passRejected}},
           600s);
  ASSERT_EQ(world.failures.size(), 1u);
  EXPECT_EQ(world.failures[0].second, CheckOutcome::passRejected);
  EXPECT_GE(world.failures[0].first, 100s + 600s);
  EXPECT_LE(world.failures[0].first, 100s + 600s + 600s);
}

TEST(ImapWatchTest, FailureOfTheFirstAttemptReportedAtOnceAndNotAgain) {
  FakeWorld world;
  world.stopAt = 3000s;
  RunWatch(world, {{CheckOutcome::passRejected}}, 600s);
  ASSERT_EQ(world.failures.size(), 1u);
  EXPECT_EQ(world.failures[0].first, 0s);
}

TEST(ImapWatchTest, QuietFailuresAreNeverReported) {
  FakeWorld world;
  world.stopAt = 3000s;
  RunWatch(world, {{CheckOutcome::temporarilyRefused}, {CheckOutcome::socketFailed}}, 60s);
  EXPECT_TRUE(world.failures.empty());
  EXPECT_GT(world.opens.size(), 10u);
}

TEST(ImapWatchTest, ServerWithoutIdleIsAskedAtTheInterval) {
  FakeWorld world;
  world.stopAt = 1900s;
  RunWatch(world, {{CheckOutcome::completed, true, false}}, 600s);
  EXPECT_EQ(world.opens, (std::vector<Seconds>{0s, 600s, 1200s, 1800s}));
  EXPECT_EQ(TimesOf(world, "verdict mail").size(), 4u);
}

TEST(ImapWatchTest, ResetInIdleIsADropThatHeals) {
  FakeWorld world;
  world.stopAt = 100s;
  RunWatch(world,
           {{CheckOutcome::completed, false, true, {{Event::quiet, 5s, {}, 0s, false, true}}},
            Attempt{}});
  ASSERT_GE(world.opens.size(), 2u);
  EXPECT_EQ(world.opens[1], 6s);
  EXPECT_TRUE(world.failures.empty());
  for (const std::string& line : world.log) EXPECT_EQ(line.find("error"), std::string::npos);
}

TEST(ImapWatchTest, StopsWithinOneWait) {
  FakeWorld world;
  world.stopAt = 45s;
  RunWatch(world, {Attempt{}});
  EXPECT_LE(world.Elapsed(), 60s);
}

// The real link's conversation, over an in-memory connection: login, EXAMINE, the count, IDLE,
// a fresh count on EXISTS, and a BYE in IDLE taken as a drop.
TEST(ImapWatchTest, LinkSpeaksIdleAndTakesByeAsADrop) {
  fakes::FakeConnectionScript script;
  for (const char* line :
       {"* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN] hi", "A1 OK [CAPABILITY IMAP4rev1 IDLE] in",
        "* CAPABILITY IMAP4rev1 IDLE", "A2 OK", "* 2 EXISTS", "A3 OK [READ-ONLY] done", "* SEARCH",
        "A4 OK", "+ idling", "* OK Still here", "* 3 EXISTS", "A5 OK idle done", "* SEARCH 3",
        "A6 OK", "+ idling", "* BYE server shutting down"}) {
    script.server.push_back(fakes::Reply(line));
  }
  auto log = std::make_shared<fakes::FakeConnectionLog>();
  Settings settings;
  settings.server = "imaps://imap.example";
  settings.userId = "u";
  settings.password = "p";
  FakeWorld world;
  world.stopAt = 3s;
  ImapWatch watch(world, ImapWatchLinks(fakes::FakeConnectionFactory(script, log), settings), 600s);
  watch.Run();
  const std::vector<std::string> first = {"A1 AUTHENTICATE PLAIN AHUAcA==\r\n",
                                          "A2 CAPABILITY\r\n",
                                          "A3 EXAMINE INBOX\r\n",
                                          "A4 SEARCH UNSEEN\r\n",
                                          "A5 IDLE\r\n",
                                          "DONE\r\n",
                                          "A6 SEARCH UNSEEN\r\n",
                                          "A7 IDLE\r\n"};
  ASSERT_GE(log->writes.size(), first.size() + 1);
  EXPECT_EQ(std::vector<std::string>(log->writes.begin(), log->writes.begin() + first.size()),
            first);
  // After the BYE, a second connection a second later, which says the same.
  EXPECT_EQ(log->writes[first.size()], first[0]);
  EXPECT_EQ(world.log[0], "0s verdict none");
  EXPECT_EQ(world.log[1], "0s verdict mail");
  EXPECT_TRUE(world.failures.empty());
}

}  // namespace
}  // namespace tovik
