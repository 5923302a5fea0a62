// A server that fails at each step of the conversation in turn, in each of three ways: it closes
// the connection where a reply is due, it stalls in the middle of the reply line, or it resets
// the connection in the middle of the reply line. Real sockets, the real socket layer.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/mailbox_check.h"
#include "tests/support/fake_pop3_server.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using fakes::CloseHere;
using fakes::FakePop3Server;
using fakes::FakeScript;
using fakes::Line;
using fakes::Raw;
using fakes::Receive;
using fakes::ResetHere;
using fakes::StaySilent;

// The reply bound shortened, so that a stalled line costs a fraction of a second.
constexpr auto kShortReply = 300ms;
constexpr auto kBound = 20s;

enum class Fault { close, stall, reset };
// The step whose reply fails: 0 greeting, 1 USER, 2 PASS, 3 STAT, 4 QUIT.
constexpr int kSteps = 5;
const char* const kStepNames[kSteps] = {"Greeting", "User", "Pass", "Stat", "Quit"};
const char* const kCommands[kSteps] = {"", "USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"};
constexpr CheckOutcome kNoReply[kSteps] = {CheckOutcome::noGreeting, CheckOutcome::noUserReply,
                                           CheckOutcome::noPassReply, CheckOutcome::noStatReply,
                                           CheckOutcome::noQuitReply};
const char* const kGoodReplies[kSteps] = {"+OK ready", "+OK", "+OK", "+OK 1 100", "+OK bye"};

struct FaultCase {
  int step;
  Fault fault;
};

// Good replies up to the failing step, then the fault where that step's reply is due.
FakeScript ScriptFor(const FaultCase& c) {
  FakeScript script;
  for (int step = 0; step < c.step; ++step) {
    if (step > 0) script.push_back(Receive());
    script.push_back(Line(kGoodReplies[step]));
  }
  if (c.step > 0) script.push_back(Receive());
  switch (c.fault) {
    case Fault::close:
      script.push_back(CloseHere());
      break;
    case Fault::stall:
      script.push_back(Raw("+OK par"));
      script.push_back(StaySilent());
      break;
    case Fault::reset:
      script.push_back(Raw("+OK par"));
      script.push_back(ResetHere());
      break;
  }
  return script;
}

void PrintTo(const FaultCase& c, std::ostream* out) {
  const char* faults[] = {"close", "stall", "reset"};
  *out << faults[static_cast<int>(c.fault)] << " at " << kStepNames[c.step];
}

class FailingStep : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FailingStep, EndsThereAndSendsNothingAfter) {
  const FaultCase& c = GetParam();
  FakePop3Server server(ScriptFor(c));
  ASSERT_TRUE(server.ok()) << server.error();
  Settings settings;
  // Whole strings, not literals: GCC 12 at -O3 takes assigning a one-byte literal here for an
  // overlapping copy.
  settings.server = std::string("127.0.0.1");
  settings.userId = std::string("u");
  settings.password = std::string("p");
  std::vector<bool> verdicts;
  bool threw = false;
  CheckOutcome outcome = CheckOutcome::completed;
  {
    MailboxCheck check(server.Factory(kShortReply));
    try {
      outcome = RunMailboxCheck(check, settings, [&](bool found) { verdicts.push_back(found); });
    } catch (const ConnectionError&) {
      threw = true;
    }
  }
  ASSERT_TRUE(server.WaitForFinished(1, kBound));
  if (c.fault == Fault::reset) {
    EXPECT_TRUE(threw) << "a reset is no outcome, got " << OutcomeName(outcome);
  } else {
    EXPECT_FALSE(threw);
    EXPECT_EQ(OutcomeName(outcome), OutcomeName(kNoReply[c.step]));
  }
  // The verdict comes with the STAT reply and stands whatever happens to QUIT.
  EXPECT_EQ(verdicts, c.step == 4 ? std::vector<bool>{true} : std::vector<bool>{});
  std::string expected;
  for (int step = 1; step <= c.step; ++step) expected += kCommands[step];
  EXPECT_EQ(server.Received(0), expected);
}

// The cells that tests/check already holds in the same shape are left out here.
bool CoveredByTheCheckTests(const FaultCase& c) {
  return c.step == 0 || (c.step == 3 && c.fault == Fault::reset) ||
         (c.step == 4 && c.fault == Fault::close);
}

std::vector<FaultCase> AllCases() {
  std::vector<FaultCase> cases;
  for (int step = 0; step < kSteps; ++step) {
    for (Fault fault : {Fault::close, Fault::stall, Fault::reset}) {
      if (!CoveredByTheCheckTests({step, fault})) cases.push_back({step, fault});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachStepEachWay, FailingStep, ::testing::ValuesIn(AllCases()),
                         [](const auto& info) {
                           const char* fault = info.param.fault == Fault::close ? "ClosesAt"
                                               : info.param.fault == Fault::stall
                                                   ? "StallsMidLineAt"
                                                   : "ResetsMidLineAt";
                           return std::string(fault) + kStepNames[info.param.step];
                         });

}  // namespace
}  // namespace tovik
