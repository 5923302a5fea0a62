// The check cycle over a recording host and scripted in-memory connections.
#include "core/check_cycle.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/fake_connection.h"
#include "tests/support/seams.h"

namespace tovik {
namespace {

// What one scripted server does: the lines it answers with, in order; after the last one the
// stream ends. resetAt: the read of that index throws as a reset would.
struct Script {
  bool createFails = false;
  bool connectFails = false;
  std::vector<std::string> replies;
  std::optional<std::size_t> resetAt;
};

// The shared in-memory connection playing a script: its lines with CR LF, then the end of the
// stream, or a reset where resetAt says.
fakes::FakeConnectionScript ToFake(const Script& script) {
  fakes::FakeConnectionScript fake;
  fake.createOk = !script.createFails;
  fake.connectOk = !script.connectFails;
  for (std::size_t i = 0; i < script.replies.size(); ++i) {
    if (script.resetAt == i) break;
    fake.server.push_back(fakes::Reply(script.replies[i]));
  }
  if (script.resetAt) fake.server.push_back(fakes::ResetChunk());
  return fake;
}

// Whether the check has let go of the connection (the MailboxCheck was released).
bool Released(const fakes::FakeConnectionLog& log) {
  return !log.events.empty() && log.events.back() == "destroy";
}

// Hands out one scripted connection per check, in order; an exhausted queue repeats the last.
class ScriptedServer {
 public:
  ScriptedServer(std::initializer_list<Script> scripts)
      : scripts_(scripts.begin(), scripts.end()) {}
  // Every check connects to the POP3 port.
  ~ScriptedServer() {
    for (const auto& log : logs) {
      for (const std::string& event : log->events) {
        if (event.starts_with("connect ")) {
          EXPECT_TRUE(event.ends_with(":110")) << event;
        }
      }
    }
  }

  ConnectionFactory Factory() {
    return [this]() -> std::unique_ptr<Connection> {
      Script script = scripts_.front();
      if (scripts_.size() > 1) scripts_.pop_front();
      logs.push_back(std::make_shared<fakes::FakeConnectionLog>());
      return fakes::FakeConnectionFactory(ToFake(script), logs.back())();
    };
  }

  std::vector<std::shared_ptr<fakes::FakeConnectionLog>> logs;

 private:
  std::deque<Script> scripts_;
};

// Records every call as a short line; boxes and dialogs can run code while they are "open".
class RecordingHost : public CheckCycleHost {
 public:
  void ArmCheckTimer(std::uint32_t periodMs) override {
    calls.push_back("arm " + std::to_string(periodMs));
  }
  void StopCheckTimer() override { calls.push_back("stop"); }
  void ShowVerdict(bool mailFound) override {
    calls.push_back(mailFound ? "verdict mail" : "verdict no mail");
  }
  void ShowCheckMessage(std::string_view text) override {
    calls.push_back("box " + std::string(text));
    if (whileBoxOpen) whileBoxOpen();
  }
  void RunSettingsDialog() override {
    calls.push_back("dialog");
    if (whileDialogOpen) whileDialogOpen();
  }

  std::vector<std::string> calls;
  std::function<void()> whileBoxOpen;
  std::function<void()> whileDialogOpen;
};

const std::vector<std::string> kGoodLogin = {"+OK ready", "+OK", "+OK"};

Script Serves(std::vector<std::string> lines) {
  Script s;
  s.replies = std::move(lines);
  return s;
}
Script ResetsAt(std::vector<std::string> lines, std::size_t index) {
  Script s = Serves(std::move(lines));
  s.resetAt = index;
  return s;
}
Script Refuses() {
  Script s;
  s.connectFails = true;
  return s;
}
Script NoSocket() {
  Script s;
  s.createFails = true;
  return s;
}
// Accepts the connection and ends the stream at once.
Script Closes() {
  return Script{};
}

std::vector<std::string> LoginThen(std::vector<std::string> more) {
  std::vector<std::string> lines = kGoodLogin;
  lines.insert(lines.end(), more.begin(), more.end());
  return lines;
}

class CheckCycleTest : public ::testing::Test {
 protected:
  void SetUp() override { settings.intervalMs = 300000; }
  Settings settings;
  RecordingHost host;
};

struct ReactionCase {
  const char* name;
  Script script;
  CheckOutcome outcome;
  std::vector<std::string> calls;
};

void PrintTo(const ReactionCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckCycleReactionTest : public CheckCycleTest,
                               public ::testing::WithParamInterface<ReactionCase> {};

TEST_P(CheckCycleReactionTest, CallsTheHostInOrder) {
  const ReactionCase& c = GetParam();
  ScriptedServer server({c.script});
  CheckCycle cycle(host, settings, server.Factory());
  EXPECT_EQ(cycle.OnCheckTick(), c.outcome);
  EXPECT_EQ(host.calls, c.calls);
  ASSERT_EQ(server.logs.size(), 1u);
  EXPECT_TRUE(Released(*server.logs[0]));
  EXPECT_EQ(cycle.OpenMessages(), 0);
}

const std::vector<std::string> kQuietNoMail = {"arm 300000", "verdict no mail"};
std::vector<std::string> ReconfigureCalls(const char* text) {
  return {"arm 300000", "stop", std::string("box ") + text, "dialog", "arm 300000"};
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckCycleReactionTest,
    ::testing::Values(
        ReactionCase{"completedNoMail", Serves(LoginThen({"+OK 0 0", "+OK bye"})),
                     CheckOutcome::completed, kQuietNoMail},
        ReactionCase{"completedMail",
                     Serves(LoginThen({"+OK 2 320", "+OK bye"})),
                     CheckOutcome::completed,
                     {"arm 300000", "verdict mail"}},
        ReactionCase{"completedWithoutVerdict",
                     Serves(LoginThen({"+ok 0 0", "+OK"})),
                     CheckOutcome::completed,
                     {"arm 300000"}},
        ReactionCase{"socketFailed", NoSocket(), CheckOutcome::socketFailed, {"arm 300000"}},
        ReactionCase{"connectFailed", Refuses(), CheckOutcome::connectFailed,
                     ReconfigureCalls("cannot connect to server")},
        ReactionCase{
            "noGreeting", Closes(), CheckOutcome::noGreeting, {"arm 300000", "box no responce 1"}},
        ReactionCase{"greetingRejected", Serves({"-ERR go away"}), CheckOutcome::greetingRejected,
                     ReconfigureCalls("wrong responce")},
        ReactionCase{"noUserReply",
                     Serves({"+OK"}),
                     CheckOutcome::noUserReply,
                     {"arm 300000", "box no responce 2"}},
        ReactionCase{"userRejected", Serves({"+OK", "-ERR"}), CheckOutcome::userRejected,
                     ReconfigureCalls("invalid user ID")},
        ReactionCase{"noPassReply",
                     Serves({"+OK", "+OK"}),
                     CheckOutcome::noPassReply,
                     {"arm 300000", "box no responce 3"}},
        ReactionCase{"passRejected", Serves({"+OK", "+OK", "-ERR"}), CheckOutcome::passRejected,
                     ReconfigureCalls("wrong password")},
        ReactionCase{"noStatReply",
                     Serves(kGoodLogin),
                     CheckOutcome::noStatReply,
                     {"arm 300000", "box no responce 4"}},
        ReactionCase{"statRejected", Serves(LoginThen({""})), CheckOutcome::statRejected,
                     ReconfigureCalls("wrong responce")},
        // Refused for now: no box, no dialog, the picture as it was, the timer left running.
        ReactionCase{"userInUse",
                     Serves({"+OK", "-ERR [IN-USE] locked"}),
                     CheckOutcome::temporarilyRefused,
                     {"arm 300000"}},
        ReactionCase{"passLoginDelay",
                     Serves({"+OK", "+OK", "-ERR [LOGIN-DELAY] later"}),
                     CheckOutcome::temporarilyRefused,
                     {"arm 300000"}},
        ReactionCase{"passSysTemp",
                     Serves({"+OK", "+OK", "-ERR [SYS/TEMP] later"}),
                     CheckOutcome::temporarilyRefused,
                     {"arm 300000"}},
        ReactionCase{"passAuthCode", Serves({"+OK", "+OK", "-ERR [AUTH] bad"}),
                     CheckOutcome::passRejected, ReconfigureCalls("wrong password")},
        // The verdict is shown before the box that says QUIT got no answer.
        ReactionCase{"noQuitReplyAfterMail",
                     Serves(LoginThen({"+OK 1 10"})),
                     CheckOutcome::noQuitReply,
                     {"arm 300000", "verdict mail", "box no responce 5"}}),
    [](const ::testing::TestParamInfo<ReactionCase>& info) { return info.param.name; });

TEST(CheckCycleReactionOf, EveryOutcomeHasTheClassOfItsText) {
  // The quiet outcomes are exactly those without a text; every class is used.
  for (std::size_t i = 0; i < kCheckOutcomeCount; ++i) {
    const auto outcome = static_cast<CheckOutcome>(i);
    EXPECT_EQ(ReactionOf(outcome) == ReactionClass::quiet, OutcomeText(outcome).empty())
        << OutcomeName(outcome);
  }
}

// The server's session is not held while the user reads: whatever the outcome, the check has
// let go of its connection before its box, and before its dialog.
TEST_F(CheckCycleTest, ConnectionIsReleasedBeforeTheBoxAndTheDialog) {
  struct Case {
    const char* name;
    Script script;
    bool dialog;
  };
  const Case cases[] = {
      {"passRejected", Serves({"+OK", "+OK", "-ERR bad password"}), true},
      {"noGreeting", Closes(), false},
      {"noStatReply", Serves(kGoodLogin), false},
  };
  for (const Case& c : cases) {
    RecordingHost caseHost;
    ScriptedServer server({c.script});
    CheckCycle cycle(caseHost, settings, server.Factory());
    int seen = 0;
    const auto released = [&] {
      ++seen;
      EXPECT_TRUE(Released(*server.logs.at(0))) << c.name;
      EXPECT_FALSE(server.logs.at(0)->open) << c.name;
    };
    caseHost.whileBoxOpen = released;
    caseHost.whileDialogOpen = released;
    cycle.OnCheckTick();
    EXPECT_EQ(seen, c.dialog ? 2 : 1) << c.name;
  }
}

TEST_F(CheckCycleTest, AfterATransientRefusalTheNextTickChecksAgain) {
  // A mailbox locked by another client: nothing shown; the next tick finds the mail.
  ScriptedServer server({Serves({"+OK", "+OK", "-ERR [IN-USE] locked by another session"}),
                         Serves(LoginThen({"+OK 1 20", "+OK bye"}))});
  CheckCycle cycle(host, settings, server.Factory());
  EXPECT_EQ(cycle.OnCheckTick(), CheckOutcome::temporarilyRefused);
  EXPECT_EQ(host.calls, std::vector<std::string>({"arm 300000"}));
  EXPECT_EQ(cycle.OnCheckTick(), CheckOutcome::completed);
  EXPECT_EQ(host.calls, std::vector<std::string>({"arm 300000", "arm 300000", "verdict mail"}));
  EXPECT_EQ(server.logs.size(), 2u);
}

TEST_F(CheckCycleTest, IntervalSavedInTheDialogArmsTheTimerAfterIt) {
  ScriptedServer server({Refuses()});
  CheckCycle cycle(host, settings, server.Factory());
  host.whileDialogOpen = [&] { settings.intervalMs = 15 * 60000; };
  EXPECT_EQ(cycle.OnCheckTick(), CheckOutcome::connectFailed);
  EXPECT_EQ(host.calls.front(), "arm 300000");
  EXPECT_EQ(host.calls.back(), "arm 900000");
}

TEST_F(CheckCycleTest, ConnectionErrorPassesThroughAndReleasesTheCheck) {
  // A reset while the STAT reply is awaited: no verdict, no box, the timer as armed at the start.
  ScriptedServer server({ResetsAt(kGoodLogin, 3)});
  CheckCycle cycle(host, settings, server.Factory());
  EXPECT_THROW(cycle.OnCheckTick(), ConnectionError);
  EXPECT_EQ(host.calls, std::vector<std::string>({"arm 300000"}));
  ASSERT_EQ(server.logs.size(), 1u);
  EXPECT_TRUE(Released(*server.logs[0]));
}

TEST_F(CheckCycleTest, ConnectionErrorInsideABoxLeavesTheCountRight) {
  // The tick beneath a box whose nested tick failed with a reset still counts its own box only.
  ScriptedServer server({Closes(), ResetsAt(kGoodLogin, 3)});
  CheckCycle cycle(host, settings, server.Factory());
  host.whileBoxOpen = [&] {
    host.whileBoxOpen = nullptr;
    EXPECT_THROW(cycle.OnCheckTick(), ConnectionError);
    EXPECT_EQ(cycle.OpenMessages(), 1);
  };
  EXPECT_EQ(cycle.OnCheckTick(), CheckOutcome::noGreeting);
  EXPECT_EQ(cycle.OpenMessages(), 0);
}

struct PeriodCase {
  std::int32_t intervalMs;
  std::uint32_t periodMs;
};

void PrintTo(const PeriodCase& c, std::ostream* os) {
  *os << c.intervalMs << " ms";
}

class CheckPeriodTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(CheckPeriodTest, BoundsTheInterval) {
  EXPECT_EQ(CheckPeriodMs(GetParam().intervalMs), GetParam().periodMs);
}

INSTANTIATE_TEST_SUITE_P(Intervals, CheckPeriodTest,
                         ::testing::Values(PeriodCase{0, 60000}, PeriodCase{-60000, 60000},
                                           PeriodCase{INT32_MIN, 60000}, PeriodCase{1, 60000},
                                           PeriodCase{59999, 60000}, PeriodCase{60000, 60000},
                                           PeriodCase{500000, 500000},
                                           PeriodCase{35791 * 60000, 35791u * 60000u},
                                           PeriodCase{INT32_MAX, 2147483647u}));

TEST_F(CheckCycleTest, ZeroMinutesArmsOneMinuteAtBothArmings) {
  settings.intervalMs = 0;  // an empty or non-numeric minutes text
  ScriptedServer server({Refuses()});
  CheckCycle cycle(host, settings, server.Factory());
  cycle.OnCheckTick();
  EXPECT_EQ(host.calls.front(), "arm 60000");
  EXPECT_EQ(host.calls.back(), "arm 60000");
}

TEST(CheckPeriodFloor, TestsCanLowerAndRestoreIt) {
  SetCheckPeriodFloorForTests(200);
  EXPECT_EQ(CheckPeriodMs(0), 200u);
  EXPECT_EQ(CheckPeriodMs(60000), 60000u);
  SetCheckPeriodFloorForTests(kMinCheckPeriodMs);
  EXPECT_EQ(CheckPeriodMs(0), 60000u);
}

// Ticks nested inside the boxes and dialogs of earlier ticks, as while the timer keeps running
// behind report-only boxes: count ticks in all, outcomes in the order the ticks started.
class NestedTicks {
 public:
  NestedTicks(RecordingHost& host, CheckCycle& cycle, int count) : cycle_(cycle), left_(count) {
    host.whileBoxOpen = [this] { Next(); };
    host.whileDialogOpen = [this] { Next(); };
  }
  void Run() { Next(); }
  std::vector<CheckOutcome> outcomes;
  std::vector<int> openAtTick;

 private:
  // A box's loop runs every tick that falls due while it is open.
  void Next() {
    while (left_ > 0) {
      --left_;
      openAtTick.push_back(cycle_.OpenMessages());
      const std::size_t index = outcomes.size();
      outcomes.emplace_back();
      outcomes[index] = cycle_.OnCheckTick();
    }
  }
  CheckCycle& cycle_;
  int left_;
};

int Count(const std::vector<std::string>& calls, const std::string& what) {
  int n = 0;
  for (const auto& c : calls) n += c == what;
  return n;
}

TEST_F(CheckCycleTest, AtMostFiveBoxesOpenAtOnce) {
  // Seven failing checks behind each other: five boxes, and all seven checks ran and their
  // verdicts reached the picture.
  ScriptedServer server({Serves(LoginThen({"+OK 3 300"}))});
  CheckCycle cycle(host, settings, server.Factory());
  NestedTicks ticks(host, cycle, 7);
  ticks.Run();
  EXPECT_EQ(server.logs.size(), 7u);
  EXPECT_EQ(Count(host.calls, "box no responce 5"), 5);
  EXPECT_EQ(Count(host.calls, "verdict mail"), 7);
  EXPECT_EQ(ticks.openAtTick, std::vector<int>({0, 1, 2, 3, 4, 5, 5}));
  EXPECT_EQ(cycle.OpenMessages(), 0);
  for (const auto& log : server.logs) EXPECT_TRUE(Released(*log));

  // Once they are closed, a failing check shows its box again.
  host.calls.clear();
  host.whileBoxOpen = nullptr;
  cycle.OnCheckTick();
  EXPECT_EQ(Count(host.calls, "box no responce 5"), 1);
}

TEST_F(CheckCycleTest, ReconfigureBeyondTheCapSkipsOnlyTheBox) {
  // Five report-only boxes are open; a sixth tick that cannot connect stops the timer, shows no
  // box, still runs the settings dialog and arms the timer again.
  ScriptedServer server({Closes(), Closes(), Closes(), Closes(), Closes(), Refuses()});
  CheckCycle cycle(host, settings, server.Factory());
  NestedTicks ticks(host, cycle, 6);
  ticks.Run();
  ASSERT_EQ(ticks.outcomes.back(), CheckOutcome::connectFailed);
  EXPECT_EQ(Count(host.calls, "box no responce 1"), 5);
  EXPECT_EQ(Count(host.calls, "box cannot connect to server"), 0);
  const std::vector<std::string> tail(host.calls.end() - 4, host.calls.end());
  EXPECT_EQ(tail, std::vector<std::string>({"arm 300000", "stop", "dialog", "arm 300000"}));
}

TEST_F(CheckCycleTest, SecondBoxOverTheFirstStays) {
  ScriptedServer server({Closes()});
  CheckCycle cycle(host, settings, server.Factory());
  NestedTicks ticks(host, cycle, 2);
  ticks.Run();
  EXPECT_EQ(host.calls, std::vector<std::string>({"arm 300000", "box no responce 1", "arm 300000",
                                                  "box no responce 1"}));
}

TEST_F(CheckCycleTest, EmptyFactoryUsesTheDefaultAtTickTime) {
  ScriptedServer server({Refuses()});
  CheckCycle cycle(host, settings);  // made before the default factory is installed
  SetDefaultConnectionFactory(server.Factory());
  EXPECT_EQ(cycle.OnCheckTick(), CheckOutcome::connectFailed);
  EXPECT_EQ(server.logs.size(), 1u);
  SetDefaultConnectionFactory({});
}

}  // namespace
}  // namespace tovik
