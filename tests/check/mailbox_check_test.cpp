// The conversation's logic on an in-memory connection: steps, reply tests, verdict, outcomes.
#include "core/mailbox_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_connection.h"

namespace tovik {
namespace {

using fakes::Bytes;
using fakes::Ended;
using fakes::FakeChunk;
using fakes::FakeConnectionFactory;
using fakes::FakeConnectionLog;
using fakes::FakeConnectionScript;
using fakes::Reply;
using fakes::ResetChunk;
using fakes::TimedOut;

Settings TestSettings() {
  Settings settings;
  settings.server = "pop.example";
  settings.userId = "u";
  settings.password = "p";
  return settings;
}

const std::vector<std::string> kAllCommands = {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"};

std::vector<std::string> FirstCommands(std::size_t count) {
  return {kAllCommands.begin(), kAllCommands.begin() + count};
}

struct RunRecord {
  CheckOutcome outcome = CheckOutcome::completed;
  std::vector<bool> verdicts;
  std::shared_ptr<FakeConnectionLog> log = std::make_shared<FakeConnectionLog>();
  bool openAfterRun = false;
};

RunRecord RunWith(FakeConnectionScript script, const Settings& settings = TestSettings()) {
  RunRecord run;
  {
    MailboxCheck check(FakeConnectionFactory(std::move(script), run.log));
    run.outcome = RunMailboxCheck(check, settings, [&](bool mailFound) {
      run.verdicts.push_back(mailFound);
      run.log->events.push_back("verdict");
    });
    run.openAfterRun = run.log->open;
  }
  return run;
}

struct OutcomeCase {
  const char* name;
  FakeConnectionScript script;
  CheckOutcome outcome;
  std::size_t commandsSent;
  std::vector<bool> verdicts;
};

FakeConnectionScript Server(std::vector<FakeChunk> chunks) {
  FakeConnectionScript script;
  script.server = std::move(chunks);
  return script;
}

FakeConnectionScript NoSocket() {
  FakeConnectionScript script;
  script.createOk = false;
  return script;
}

FakeConnectionScript NoConnection() {
  FakeConnectionScript script;
  script.connectOk = false;
  return script;
}

const auto kOk = Reply("+OK");

class OutcomeTable : public ::testing::TestWithParam<OutcomeCase> {};

// Each row: where the run stops, what it sent up to there (nothing after a failure, never
// QUIT after one), whether a verdict was handed over, and that the connection stays open
// until the check is released on every outcome but completed.
TEST_P(OutcomeTable, StopsWhereTheTableSays) {
  const OutcomeCase& c = GetParam();
  const RunRecord run = RunWith(c.script);
  EXPECT_EQ(OutcomeName(run.outcome), OutcomeName(c.outcome));
  EXPECT_EQ(run.log->writes, FirstCommands(c.commandsSent));
  EXPECT_EQ(run.verdicts, c.verdicts);
  const bool connected =
      c.outcome != CheckOutcome::socketFailed && c.outcome != CheckOutcome::connectFailed;
  EXPECT_EQ(run.openAfterRun, connected && c.outcome != CheckOutcome::completed);
  ASSERT_FALSE(run.log->events.empty());
  EXPECT_EQ(run.log->events.back(), "destroy");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutcomeTable,
    ::testing::Values(
        OutcomeCase{"completed",
                    Server({kOk, kOk, kOk, Reply("+OK 0 0"), kOk}),
                    CheckOutcome::completed,
                    4,
                    {false}},
        OutcomeCase{"socketFailed", NoSocket(), CheckOutcome::socketFailed, 0, {}},
        OutcomeCase{"connectFailed", NoConnection(), CheckOutcome::connectFailed, 0, {}},
        OutcomeCase{"noGreetingEnded", Server({}), CheckOutcome::noGreeting, 0, {}},
        OutcomeCase{"noGreetingTimedOut", Server({TimedOut()}), CheckOutcome::noGreeting, 0, {}},
        OutcomeCase{"noGreetingHalfLine", Server({Bytes("+OK")}), CheckOutcome::noGreeting, 0, {}},
        OutcomeCase{
            "greetingMinus", Server({Reply("-ERR busy")}), CheckOutcome::greetingRejected, 0, {}},
        OutcomeCase{"greetingEmpty", Server({Reply("")}), CheckOutcome::greetingRejected, 0, {}},
        OutcomeCase{
            "greetingSpaceFirst", Server({Reply(" +OK")}), CheckOutcome::greetingRejected, 0, {}},
        OutcomeCase{"greetingLonePlus",
                    Server({Reply("+"), kOk, kOk, Reply("+OK 1 9"), kOk}),
                    CheckOutcome::completed,
                    4,
                    {true}},
        OutcomeCase{"noUserReply", Server({kOk}), CheckOutcome::noUserReply, 1, {}},
        OutcomeCase{
            "noUserReplyTimedOut", Server({kOk, TimedOut()}), CheckOutcome::noUserReply, 1, {}},
        OutcomeCase{
            "userRejected", Server({kOk, Reply("-ERR who")}), CheckOutcome::userRejected, 1, {}},
        OutcomeCase{"noPassReply", Server({kOk, kOk}), CheckOutcome::noPassReply, 2, {}},
        OutcomeCase{"noPassReplyTimedOut",
                    Server({kOk, kOk, TimedOut()}),
                    CheckOutcome::noPassReply,
                    2,
                    {}},
        OutcomeCase{"passRejected",
                    Server({kOk, kOk, Reply("-ERR no")}),
                    CheckOutcome::passRejected,
                    2,
                    {}},
        OutcomeCase{
            "passRejectedEmpty", Server({kOk, kOk, Reply("")}), CheckOutcome::passRejected, 2, {}},
        OutcomeCase{"noStatReply", Server({kOk, kOk, kOk}), CheckOutcome::noStatReply, 3, {}},
        OutcomeCase{"noStatReplyTimedOut",
                    Server({kOk, kOk, kOk, TimedOut()}),
                    CheckOutcome::noStatReply,
                    3,
                    {}},
        OutcomeCase{"statRejected",
                    Server({kOk, kOk, kOk, Reply("-ERR")}),
                    CheckOutcome::statRejected,
                    3,
                    {}},
        OutcomeCase{"statRejectedEmpty",
                    Server({kOk, kOk, kOk, Reply("")}),
                    CheckOutcome::statRejected,
                    3,
                    {}},
        OutcomeCase{"noQuitReplyKeepsVerdict",
                    Server({kOk, kOk, kOk, Reply("+OK 3 300")}),
                    CheckOutcome::noQuitReply,
                    4,
                    {true}},
        OutcomeCase{"noQuitReplyTimedOut",
                    Server({kOk, kOk, kOk, Reply("+OK 0 0"), TimedOut()}),
                    CheckOutcome::noQuitReply,
                    4,
                    {false}},
        OutcomeCase{"quitReplyMinusIsCompleted",
                    Server({kOk, kOk, kOk, Reply("+OK 0 0"), Reply("-ERR whatever")}),
                    CheckOutcome::completed,
                    4,
                    {false}},
        OutcomeCase{"quitReplyEmptyIsCompleted",
                    Server({kOk, kOk, kOk, Reply("+OK 0 0"), Reply("")}),
                    CheckOutcome::completed,
                    4,
                    {false}},
        OutcomeCase{"lfOnlyServer",
                    Server({Bytes("+OK\n+OK\n+OK\n+OK 2 20\n+OK\n")}),
                    CheckOutcome::completed,
                    4,
                    {true}}),
    [](const auto& info) { return info.param.name; });

TEST(MailboxCheck, ConnectsToTheServerAsStoredOnPort110) {
  Settings settings = TestSettings();
  settings.server = " Mail.Example.ORG ";
  const RunRecord run = RunWith(NoConnection(), settings);
  ASSERT_EQ(run.log->events.size(), 3u);
  EXPECT_EQ(run.log->events[0], "create");
  EXPECT_EQ(run.log->events[1], "connect  Mail.Example.ORG :110");
}

struct CommandCase {
  const char* name;
  std::string userId;
  std::string password;
  std::string userLine;
  std::string passLine;
};

class CommandLines : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandLines, SendsTheValuesExactlyAsStored) {
  const CommandCase& c = GetParam();
  Settings settings = TestSettings();
  settings.userId = c.userId;
  settings.password = c.password;
  const RunRecord run = RunWith(Server({kOk, kOk, kOk, Reply("+OK 0 0"), kOk}), settings);
  EXPECT_EQ(run.outcome, CheckOutcome::completed);
  EXPECT_EQ(run.log->writes,
            (std::vector<std::string>{c.userLine, c.passLine, "STAT\r\n", "QUIT\r\n"}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, CommandLines,
    ::testing::Values(CommandCase{"Empty", "", "", "USER \r\n", "PASS \r\n"},
                      CommandCase{"Spaces", " a b ", "  ", "USER  a b \r\n", "PASS   \r\n"},
                      CommandCase{"Colons", "user@example.org", "p:w;\"x\"",
                                  "USER user@example.org\r\n", "PASS p:w;\"x\"\r\n"},
                      CommandCase{"Utf8", "\xe5\xa4\xaa\xe9\x83\x8e", "\xe7\xa7\x98",
                                  "USER \xe5\xa4\xaa\xe9\x83\x8e\r\n", "PASS \xe7\xa7\x98\r\n"},
                      CommandCase{"LongestValues", std::string(kMaxTextBytes, 'u'),
                                  std::string(kMaxTextBytes, 'p'),
                                  "USER " + std::string(kMaxTextBytes, 'u') + "\r\n",
                                  "PASS " + std::string(kMaxTextBytes, 'p') + "\r\n"}),
    [](const auto& info) { return info.param.name; });

struct LineBreakCase {
  const char* name;
  std::string userId;
  std::string password;
  CheckOutcome outcome;
  std::size_t commandsSent;
};

class LineBreakInValue : public ::testing::TestWithParam<LineBreakCase> {};

// A line break in a value would smuggle a command of its own to the server; the value is
// refused as the server would refuse it, and nothing of it is sent.
TEST_P(LineBreakInValue, IsRefusedBeforeItIsSent) {
  const LineBreakCase& c = GetParam();
  Settings settings = TestSettings();
  settings.userId = c.userId;
  settings.password = c.password;
  const RunRecord run = RunWith(Server({kOk, kOk, kOk, Reply("+OK 0 0"), kOk}), settings);
  EXPECT_EQ(run.outcome, c.outcome);
  EXPECT_EQ(run.log->writes, FirstCommands(c.commandsSent));
}

INSTANTIATE_TEST_SUITE_P(
    Values, LineBreakInValue,
    ::testing::Values(LineBreakCase{"UserLf", "u\nDELE 1", "p", CheckOutcome::userRejected, 0},
                      LineBreakCase{"UserCr", "u\r", "p", CheckOutcome::userRejected, 0},
                      LineBreakCase{"PassCrLf", "u", "p\r\nDELE 1", CheckOutcome::passRejected, 1},
                      LineBreakCase{"PassLf", "u", "\n", CheckOutcome::passRejected, 1}),
    [](const auto& info) { return info.param.name; });

struct VerdictCase {
  const char* name;
  std::string statReply;
  std::optional<bool> mailFound;
};

class VerdictRule : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictRule, JudgesTheStatReply) {
  const VerdictCase& c = GetParam();
  EXPECT_EQ(JudgeStatReply(c.statReply), c.mailFound);
}

// Through a whole run: a verdict, when there is one, is handed over once and before QUIT; a
// reply without one still goes on to QUIT and completed.
TEST_P(VerdictRule, RunHandsItOverBeforeQuit) {
  const VerdictCase& c = GetParam();
  const RunRecord run = RunWith(Server({kOk, kOk, kOk, Reply(c.statReply), kOk}));
  EXPECT_EQ(run.outcome, CheckOutcome::completed);
  const std::vector<std::string> expected =
      c.mailFound ? std::vector<std::string>{"write STAT\r\n", "verdict", "write QUIT\r\n"}
                  : std::vector<std::string>{"write STAT\r\n", "write QUIT\r\n"};
  const auto& events = run.log->events;
  const auto stat = std::find(events.begin(), events.end(), "write STAT\r\n");
  ASSERT_NE(stat, events.end());
  EXPECT_EQ(std::vector<std::string>(stat, stat + static_cast<long>(expected.size())), expected);
  if (c.mailFound) {
    EXPECT_EQ(run.verdicts, std::vector<bool>{*c.mailFound});
  } else {
    EXPECT_TRUE(run.verdicts.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, VerdictRule,
                         ::testing::Values(VerdictCase{"Zero", "+OK 0 0", false},
                                           VerdictCase{"Two", "+OK 2 320", true},
                                           VerdictCase{"DoubleZero", "+OK 00 0", true},
                                           VerdictCase{"NothingAfterOk", "+OK", true},
                                           VerdictCase{"TwoSpaces", "+OK  0 0", true},
                                           VerdictCase{"LowerCase", "+ok 0 0", std::nullopt},
                                           VerdictCase{"LonePlus", "+", std::nullopt},
                                           VerdictCase{"ZeroAlone", "+OK 0", false},
                                           VerdictCase{"ZeroTrailingSpace", "+OK 0 ", false},
                                           VerdictCase{"OkSpaceOnly", "+OK ", true},
                                           VerdictCase{"FourthByteSkipped", "+OKx0 0", false},
                                           VerdictCase{"TabIsNoSeparator", "+OK 0\t0", true},
                                           VerdictCase{"MinusZero", "+OK -0 0", true},
                                           VerdictCase{"TwoBytes", "+O", std::nullopt},
                                           VerdictCase{"MixedCase", "+Ok 0 0", std::nullopt}),
                         [](const auto& info) { return info.param.name; });

struct ErrorCase {
  const char* name;
  FakeConnectionScript script;
  std::size_t commandsSent;
  std::vector<bool> verdicts;
};

FakeConnectionScript FailingWrite(int index) {
  FakeConnectionScript script = Server({kOk, kOk, kOk, Reply("+OK 1 1"), kOk});
  script.failingWrite = index;
  return script;
}

class ConnectionErrors : public ::testing::TestWithParam<ErrorCase> {};

// A reset or a failing send is no outcome: it leaves the run as raised, sends nothing more,
// and the check still closes its connection when released.
TEST_P(ConnectionErrors, PassThroughTheRunUntouched) {
  const ErrorCase& c = GetParam();
  auto log = std::make_shared<FakeConnectionLog>();
  std::vector<bool> verdicts;
  {
    MailboxCheck check(FakeConnectionFactory(c.script, log));
    EXPECT_THROW(RunMailboxCheck(check, TestSettings(),
                                 [&](bool mailFound) { verdicts.push_back(mailFound); }),
                 ConnectionError);
    EXPECT_TRUE(log->open);
  }
  EXPECT_EQ(log->writes, FirstCommands(c.commandsSent));
  EXPECT_EQ(verdicts, c.verdicts);
  EXPECT_EQ(log->events.back(), "destroy");
  EXPECT_FALSE(log->open);
}

INSTANTIATE_TEST_SUITE_P(
    Where, ConnectionErrors,
    ::testing::Values(ErrorCase{"ResetBeforeGreeting", Server({ResetChunk()}), 0, {}},
                      ErrorCase{
                          "ResetMidGreeting", Server({Bytes("+OK hal"), ResetChunk()}), 0, {}},
                      ErrorCase{"ResetAwaitingStat", Server({kOk, kOk, kOk, ResetChunk()}), 3, {}},
                      ErrorCase{"ResetAwaitingQuitReply",
                                Server({kOk, kOk, kOk, Reply("+OK 1 1"), ResetChunk()}),
                                4,
                                {true}},
                      ErrorCase{"SendOfUserFails", FailingWrite(0), 0, {}},
                      ErrorCase{"SendOfQuitFails", FailingWrite(3), 3, {true}}),
    [](const auto& info) { return info.param.name; });

TEST(MailboxCheck, TranscriptHidesThePassword) {
  for (const char* password : {"s3cr3t", "", "PASS"}) {
    auto log = std::make_shared<FakeConnectionLog>();
    MailboxCheck check(
        FakeConnectionFactory(Server({Reply("+OK hi"), kOk, kOk, Reply("+OK 0 0"), kOk}), log));
    std::vector<std::string> transcript;
    check.SetTranscript([&](std::string_view direction, std::string_view line) {
      transcript.push_back(std::string(direction) + ": " + std::string(line));
    });
    Settings settings = TestSettings();
    settings.password = password;
    EXPECT_EQ(RunMailboxCheck(check, settings, nullptr), CheckOutcome::completed);
    EXPECT_EQ(transcript,
              (std::vector<std::string>{"S: +OK hi", "C: USER u", "S: +OK", "C: PASS ****",
                                        "S: +OK", "C: STAT", "S: +OK 0 0", "C: QUIT", "S: +OK"}))
        << password;
    EXPECT_EQ(log->writes[1], std::string("PASS ") + password + "\r\n");
  }
}

TEST(MailboxCheck, WithoutAConnectionFactoryNoSocketCanBeMade) {
  Settings settings = TestSettings();
  MailboxCheck none{ConnectionFactory{}};
  EXPECT_EQ(RunMailboxCheck(none, settings, nullptr), CheckOutcome::socketFailed);
  MailboxCheck null([] { return std::unique_ptr<Connection>(); });
  EXPECT_EQ(RunMailboxCheck(null, settings, nullptr), CheckOutcome::socketFailed);
}

TEST(CheckOutcomes, NamesAndTexts) {
  struct Row {
    CheckOutcome outcome;
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {CheckOutcome::completed, "completed", ""},
      {CheckOutcome::socketFailed, "socketFailed", ""},
      {CheckOutcome::connectFailed, "connectFailed", "cannot connect to server"},
      {CheckOutcome::noGreeting, "noGreeting", "no responce 1"},
      {CheckOutcome::greetingRejected, "greetingRejected", "wrong responce"},
      {CheckOutcome::noUserReply, "noUserReply", "no responce 2"},
      {CheckOutcome::userRejected, "userRejected", "invalid user ID"},
      {CheckOutcome::noPassReply, "noPassReply", "no responce 3"},
      {CheckOutcome::passRejected, "passRejected", "wrong password"},
      {CheckOutcome::noStatReply, "noStatReply", "no responce 4"},
      {CheckOutcome::statRejected, "statRejected", "wrong responce"},
      {CheckOutcome::noQuitReply, "noQuitReply", "no responce 5"},
      {CheckOutcome::tlsFailed, "tlsFailed", "cannot make a secure connection"},
      {CheckOutcome::certificateUntrusted, "certificateUntrusted",
       "server certificate not trusted"},
      {CheckOutcome::certificateExpired, "certificateExpired", "server certificate expired"},
      {CheckOutcome::certificateWrongName, "certificateWrongName",
       "server certificate is for another name"},
      {CheckOutcome::stlsRefused, "stlsRefused", "server refuses a secure connection"},
      {CheckOutcome::temporarilyRefused, "temporarilyRefused", ""},
      {CheckOutcome::loginDisabled, "loginDisabled", "server refuses a password login"},
  };
  ASSERT_EQ(std::size(rows), kCheckOutcomeCount);
  for (const Row& row : rows) {
    EXPECT_EQ(OutcomeName(row.outcome), row.name);
    EXPECT_EQ(OutcomeText(row.outcome), row.text) << row.name;
  }
  EXPECT_EQ(OutcomeName(static_cast<CheckOutcome>(kCheckOutcomeCount)), "unknown");
  EXPECT_EQ(OutcomeText(static_cast<CheckOutcome>(kCheckOutcomeCount)), "");
}

// The secure forms and the transient refusals, as rows: what the connection was asked for (in
// order), every byte written, and the outcome. USER is never written before the TLS step.
struct SecureCase {
  const char* name;
  std::string server;
  std::vector<FakeChunk> replies;
  TlsResult tls;
  CheckOutcome outcome;
  std::vector<std::string> steps;   // connect and starttls events
  std::vector<std::string> writes;  // every command sent
};

const TlsResult kTlsOk{TlsStatus::ok, {}};

class SecureTable : public ::testing::TestWithParam<SecureCase> {};

TEST_P(SecureTable, SecuresBeforeTheLoginOrStops) {
  const SecureCase& c = GetParam();
  Settings settings = TestSettings();
  settings.server = c.server;
  FakeConnectionScript script = Server(c.replies);
  script.tls = c.tls;
  std::vector<std::string> transcript;
  RunRecord run;
  {
    MailboxCheck check(FakeConnectionFactory(std::move(script), run.log));
    check.SetTranscript([&](std::string_view direction, std::string_view line) {
      transcript.push_back(std::string(direction) + ": " + std::string(line));
    });
    run.outcome = RunMailboxCheck(check, settings, nullptr);
  }
  EXPECT_EQ(OutcomeName(run.outcome), OutcomeName(c.outcome));
  std::vector<std::string> steps;
  for (const std::string& event : run.log->events) {
    if (event.starts_with("connect ") || event.starts_with("starttls ")) steps.push_back(event);
  }
  EXPECT_EQ(steps, c.steps);
  EXPECT_EQ(run.log->writes, c.writes);
  // The TLS step is in the transcript with the backend's reason when it failed.
  const bool secured = c.tls.status == TlsStatus::ok;
  for (const std::string& line : transcript) {
    if (line.starts_with("TLS: ")) {
      EXPECT_EQ(line, secured ? "TLS: secured" : "TLS: " + c.tls.reason);
    }
  }
}

const std::vector<std::string> kLogin = {"USER u\r\n", "PASS p\r\n", "STAT\r\n", "QUIT\r\n"};

std::vector<std::string> StlsThen(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "STLS\r\n");
  return rest;
}

// The rows, built once; GCC 12 at -O3 takes copying them as temporaries into Values() for a
// read of uninitialized strings.
const std::vector<SecureCase>& SecureCases() {
  static const std::vector<SecureCase> cases = {
      SecureCase{"pop3sCompletes",
                 "pop3s://pop.example.com",
                 {kOk, kOk, kOk, Reply("+OK 1 5"), kOk},
                 kTlsOk,
                 CheckOutcome::completed,
                 {"connect pop.example.com:995", "starttls pop.example.com"},
                 kLogin},
      SecureCase{"pop3sIpv6Port",
                 "pop3s://[::1]:1995",
                 {kOk, kOk, kOk, Reply("+OK 0 0"), kOk},
                 kTlsOk,
                 CheckOutcome::completed,
                 {"connect ::1:1995", "starttls ::1"},
                 kLogin},
      SecureCase{"pop3sUntrusted",
                 "pop3s://pop.example.com",
                 {kOk},
                 {TlsStatus::untrusted, "certificate verify failed: self-signed certificate"},
                 CheckOutcome::certificateUntrusted,
                 {"connect pop.example.com:995", "starttls pop.example.com"},
                 {}},
      SecureCase{"pop3sExpired",
                 "pop3s://pop.example.com",
                 {},
                 {TlsStatus::expired, "certificate has expired"},
                 CheckOutcome::certificateExpired,
                 {"connect pop.example.com:995", "starttls pop.example.com"},
                 {}},
      SecureCase{"pop3sWrongName",
                 "pop3s://pop.example.com",
                 {},
                 {TlsStatus::wrongName, "hostname mismatch"},
                 CheckOutcome::certificateWrongName,
                 {"connect pop.example.com:995", "starttls pop.example.com"},
                 {}},
      SecureCase{"pop3sHandshakeFails",
                 "pop3s://pop.example.com",
                 {},
                 {TlsStatus::failed, "wrong version number"},
                 CheckOutcome::tlsFailed,
                 {"connect pop.example.com:995", "starttls pop.example.com"},
                 {}},
      SecureCase{"stlsCompletes",
                 "pop3://pop.example.com",
                 {kOk, Reply("+OK begin TLS"), kOk, kOk, Reply("+OK 0 0"), kOk},
                 kTlsOk,
                 CheckOutcome::completed,
                 {"connect pop.example.com:110", "starttls pop.example.com"},
                 StlsThen(kLogin)},
      SecureCase{"stlsRefused",
                 "pop3://pop.example.com",
                 {kOk, Reply("-ERR unknown command")},
                 kTlsOk,
                 CheckOutcome::stlsRefused,
                 {"connect pop.example.com:110"},
                 StlsThen({})},
      SecureCase{"stlsUnanswered",
                 "pop3://pop.example.com:2110",
                 {kOk},
                 kTlsOk,
                 CheckOutcome::stlsRefused,
                 {"connect pop.example.com:2110"},
                 StlsThen({})},
      SecureCase{"stlsHandshakeFails",
                 "pop3://pop.example.com",
                 {kOk, Reply("+OK")},
                 {TlsStatus::wrongName, "IP address mismatch"},
                 CheckOutcome::certificateWrongName,
                 {"connect pop.example.com:110", "starttls pop.example.com"},
                 StlsThen({})},
      SecureCase{"stlsGreetingRejected",
                 "pop3://pop.example.com",
                 {Reply("-ERR not now")},
                 kTlsOk,
                 CheckOutcome::greetingRejected,
                 {"connect pop.example.com:110"},
                 {}},
      SecureCase{"plainHostPort",
                 "pop.example.com:1110",
                 {kOk, kOk, kOk, Reply("+OK 0 0"), kOk},
                 kTlsOk,
                 CheckOutcome::completed,
                 {"connect pop.example.com:1110"},
                 kLogin},
      SecureCase{"malformedNothingLookedUp",
                 "pop.example.com:99999",
                 {kOk},
                 kTlsOk,
                 CheckOutcome::connectFailed,
                 {},
                 {}},
      SecureCase{"unknownScheme",
                 "imap4://pop.example.com",
                 {kOk},
                 kTlsOk,
                 CheckOutcome::connectFailed,
                 {},
                 {}},
      // Refused for now: a mailbox locked, logins too close, a server-side failure.
      SecureCase{"userInUse",
                 "pop.example.com",
                 {kOk, Reply("-ERR [IN-USE] mailbox locked")},
                 kTlsOk,
                 CheckOutcome::temporarilyRefused,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n"}},
      SecureCase{"passInUse",
                 "pop.example.com",
                 {kOk, kOk, Reply("-ERR [IN-USE] Mailbox is locked by another POP3 session")},
                 kTlsOk,
                 CheckOutcome::temporarilyRefused,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      SecureCase{"passLoginDelay",
                 "pop.example.com",
                 {kOk, kOk, Reply("-ERR [LOGIN-DELAY] wait 5 minutes")},
                 kTlsOk,
                 CheckOutcome::temporarilyRefused,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      SecureCase{"passSysTempLowerCase",
                 "pop.example.com",
                 {kOk, kOk, Reply("-err [sys/temp] try later")},
                 kTlsOk,
                 CheckOutcome::temporarilyRefused,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      SecureCase{"passSysTempSubcode",
                 "pop.example.com",
                 {kOk, kOk, Reply("-ERR [SYS/TEMP/DISK] try later")},
                 kTlsOk,
                 CheckOutcome::temporarilyRefused,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      // Everything else stays a wrong user ID or password.
      SecureCase{"passAuth",
                 "pop.example.com",
                 {kOk, kOk, Reply("-ERR [AUTH] Authentication failed.")},
                 kTlsOk,
                 CheckOutcome::passRejected,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      SecureCase{"passSysPerm",
                 "pop.example.com",
                 {kOk, kOk, Reply("-ERR [SYS/PERM] disabled")},
                 kTlsOk,
                 CheckOutcome::passRejected,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      SecureCase{"passCodeNotAtStart",
                 "pop.example.com",
                 {kOk, kOk, Reply("-ERR bad password [IN-USE]")},
                 kTlsOk,
                 CheckOutcome::passRejected,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      SecureCase{"passCodeUnclosed",
                 "pop.example.com",
                 {kOk, kOk, Reply("-ERR [IN-USE mailbox locked")},
                 kTlsOk,
                 CheckOutcome::passRejected,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      SecureCase{"passCodePrefixOnly",
                 "pop.example.com",
                 {kOk, kOk, Reply("-ERR [IN-USER] no")},
                 kTlsOk,
                 CheckOutcome::passRejected,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n", "PASS p\r\n"}},
      SecureCase{"userAuth",
                 "pop.example.com",
                 {kOk, Reply("-ERR [AUTH] no such user")},
                 kTlsOk,
                 CheckOutcome::userRejected,
                 {"connect pop.example.com:110"},
                 {"USER u\r\n"}},
      SecureCase{"greetingInUseIsStillRejected",
                 "pop.example.com",
                 {Reply("-ERR [IN-USE] busy")},
                 kTlsOk,
                 CheckOutcome::greetingRejected,
                 {"connect pop.example.com:110"},
                 {}}};
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, SecureTable, ::testing::ValuesIn(SecureCases()),
                         [](const ::testing::TestParamInfo<SecureCase>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace tovik
