// The mailbox check over the real socket layer against a scripted server on a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/mailbox_check.h"
#include "shell/platform/sockets.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/net_namespace.h"
#include "tests/support/seams.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using fakes::CloseHere;
using fakes::FakePop3Options;
using fakes::FakePop3Server;
using fakes::FakeScript;
using fakes::GoodConversation;
using fakes::Line;
using fakes::Raw;
using fakes::Receive;
using fakes::ResetHere;
using fakes::StaySilent;

constexpr auto kBound = 20s;  // for waits that end at once unless something is broken
constexpr auto kShortReply = 200ms;

Settings TestSettings(std::string server = "127.0.0.1") {
  Settings settings;
  settings.server = std::move(server);
  settings.userId = "u";
  settings.password = "p";
  return settings;
}

struct Result {
  CheckOutcome outcome = CheckOutcome::completed;
  std::vector<bool> verdicts;
  std::string received;  // what the server got, every byte, once the check was released
};

Result RunAgainst(FakePop3Server& server, std::chrono::milliseconds replyTimeout = 10s,
                  const Settings& settings = TestSettings()) {
  Result result;
  {
    MailboxCheck check(server.Factory(replyTimeout));
    result.outcome = RunMailboxCheck(check, settings,
                                     [&](bool mailFound) { result.verdicts.push_back(mailFound); });
  }
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
  result.received = server.Received(0);
  return result;
}

const std::string kConversation = "USER u\r\nPASS p\r\nSTAT\r\nQUIT\r\n";

struct ModeCase {
  const char* name;
  bool lfOnly;
  bool oneByteAtATime;
};

class ServerModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ServerModes, CompleteConversationSendsExactlyTheFourCommands) {
  FakePop3Options options;
  options.lfOnly = GetParam().lfOnly;
  options.oneByteAtATime = GetParam().oneByteAtATime;
  FakePop3Server server(GoodConversation("+OK 2 320"), options);
  ASSERT_TRUE(server.ok()) << server.error();
  const Result result = RunAgainst(server);
  EXPECT_EQ(result.outcome, CheckOutcome::completed);
  EXPECT_EQ(result.verdicts, std::vector<bool>{true});
  EXPECT_EQ(result.received, kConversation);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerModes,
                         ::testing::Values(ModeCase{"CrLf", false, false},
                                           ModeCase{"LfOnly", true, false},
                                           ModeCase{"OneByteAtATime", false, true},
                                           ModeCase{"LfOnlyOneByteAtATime", true, true}),
                         [](const auto& info) { return info.param.name; });

struct HostileCase {
  const char* name;
  FakeScript script;
  std::chrono::milliseconds replyTimeout;
  CheckOutcome outcome;
  std::vector<bool> verdicts;
  std::string received;
};

FakeScript UpToStat(std::string statReply) {
  return {Line("+OK"),
          Receive(),
          Line("+OK"),
          Receive(),
          Line("+OK"),
          Receive(),
          Line(std::move(statReply))};
}

FakeScript With(FakeScript script, std::vector<fakes::FakeStep> more) {
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

class HostileServers : public ::testing::TestWithParam<HostileCase> {};

// What the server got is checked after the check was released: nothing may follow a failure.
TEST_P(HostileServers, EndInTheirOutcome) {
  const HostileCase& c = GetParam();
  FakePop3Server server(c.script);
  ASSERT_TRUE(server.ok()) << server.error();
  const Result result = RunAgainst(server, c.replyTimeout);
  EXPECT_EQ(OutcomeName(result.outcome), OutcomeName(c.outcome));
  EXPECT_EQ(result.verdicts, c.verdicts);
  EXPECT_EQ(result.received, c.received);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileServers,
    ::testing::Values(
        HostileCase{"ClosesWithoutGreeting", {CloseHere()}, 10s, CheckOutcome::noGreeting, {}, ""},
        HostileCase{"HalfGreetingThenClose",
                    {Raw("+OK no line end"), CloseHere()},
                    10s,
                    CheckOutcome::noGreeting,
                    {},
                    ""},
        HostileCase{
            "SilentFromTheStart", {StaySilent()}, kShortReply, CheckOutcome::noGreeting, {}, ""},
        HostileCase{"SilentAfterUser",
                    {Line("+OK"), Receive(), StaySilent()},
                    kShortReply,
                    CheckOutcome::noUserReply,
                    {},
                    "USER u\r\n"},
        HostileCase{"SilentAfterStat",
                    With(UpToStat("+OK 0 0"), {Receive(), StaySilent()}),
                    kShortReply,
                    CheckOutcome::noQuitReply,
                    {false},
                    kConversation},
        HostileCase{"TricklesWithoutLineEnd",
                    {Raw("+OK"), StaySilent()},
                    kShortReply,
                    CheckOutcome::noGreeting,
                    {},
                    ""},
        HostileCase{"GreetingRejected",
                    {Line("-ERR go away")},
                    10s,
                    CheckOutcome::greetingRejected,
                    {},
                    ""},
        HostileCase{"PasswordRejected",
                    {Line("+OK"), Receive(), Line("+OK"), Receive(), Line("-ERR wrong")},
                    10s,
                    CheckOutcome::passRejected,
                    {},
                    "USER u\r\nPASS p\r\n"},
        HostileCase{"ClosesAfterStatReply",
                    With(UpToStat("+OK 1 100"), {CloseHere()}),
                    10s,
                    CheckOutcome::noQuitReply,
                    {true},
                    kConversation},
        HostileCase{"HangsUpAfterStatReply",
                    With(UpToStat("+OK 1 100"), {fakes::HangUpHere()}),
                    10s,
                    CheckOutcome::noQuitReply,
                    {true},
                    "USER u\r\nPASS p\r\nSTAT\r\n"},
        HostileCase{"OversizedGreeting",
                    With({Raw("+" + std::string(1 << 20, 'x') + "\r\n")},
                         {Receive(), Line("+OK"), Receive(), Line("+OK"), Receive(),
                          Line("+OK 0 0"), Receive(), Line("+OK")}),
                    10s,
                    CheckOutcome::completed,
                    {false},
                    kConversation},
        HostileCase{
            "NulInReplies",
            {Raw(std::string("+\0\r\n", 4)), Receive(), Line(std::string("+\0", 2)), Receive(),
             Line("+OK"), Receive(), Line(std::string("+OK 0\0", 6)), Receive(), Line("+OK")},
            10s,
            CheckOutcome::completed,
            {true},
            kConversation}),
    [](const auto& info) { return info.param.name; });

struct ResetCase {
  const char* name;
  FakeScript script;
  std::vector<bool> verdicts;
};

class ResetServers : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetServers, ResetIsAConnectionErrorNotAnOutcome) {
  const ResetCase& c = GetParam();
  FakePop3Server server(c.script);
  ASSERT_TRUE(server.ok()) << server.error();
  std::vector<bool> verdicts;
  {
    MailboxCheck check(server.Factory());
    EXPECT_THROW(RunMailboxCheck(check, TestSettings(),
                                 [&](bool mailFound) { verdicts.push_back(mailFound); }),
                 ConnectionError);
  }
  EXPECT_EQ(verdicts, c.verdicts);
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
}

INSTANTIATE_TEST_SUITE_P(
    Where, ResetServers,
    ::testing::Values(ResetCase{"MidGreeting", {Raw("+OK hal"), ResetHere()}, {}},
                      ResetCase{"AfterGreeting", {Line("+OK"), ResetHere()}, {}},
                      ResetCase{"MidStatReply",
                                {Line("+OK"), Receive(), Line("+OK"), Receive(), Line("+OK"),
                                 Receive(), Raw("+OK 1"), ResetHere()},
                                {}},
                      ResetCase{"AwaitingQuitReply",
                                With(UpToStat("+OK 4 4"), {Receive(), ResetHere()}),
                                {true}}),
    [](const auto& info) { return info.param.name; });

// A port on 127.0.0.1 that nothing listens on: bound, so no one else takes it meanwhile.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd); }
};

TEST(ConnectFailed, RefusedUnresolvableEmptyOrNulName) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  for (const std::string& server : {std::string("127.0.0.1"), std::string("nonexistent.invalid"),
                                    std::string(""), std::string("127.0.0.1\0.invalid", 18)}) {
    MailboxCheck check([&] { return MakeTcpConnectionToPort(refusing.port, 5s, 5s); });
    EXPECT_EQ(RunMailboxCheck(check, TestSettings(server), nullptr), CheckOutcome::connectFailed)
        << server;
  }
}

TEST(ConnectFailed, WhenTheConnectBoundPasses) {
  // A listener whose queue is full drops further SYNs: a connect there never completes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
    fillers.push_back(fd);
  }
  const std::uint16_t port = ntohs(address.sin_port);
  MailboxCheck check([&] { return MakeTcpConnectionToPort(port, 300ms, 5s); });
  EXPECT_EQ(RunMailboxCheck(check, TestSettings(), nullptr), CheckOutcome::connectFailed);
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(Addresses, Ipv6Loopback) {
  FakePop3Options options;
  options.address = "::1";
  FakePop3Server server(GoodConversation("+OK 0 0"), options);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << server.error();
  const Result result = RunAgainst(server, 10s, TestSettings("::1"));
  EXPECT_EQ(result.outcome, CheckOutcome::completed);
  EXPECT_EQ(result.verdicts, std::vector<bool>{false});
  EXPECT_EQ(result.received, kConversation);
}

TEST(WaitHooks, RunAroundEveryWaitAndPumpBetweenSlices) {
  int depth = 0;
  int begins = 0;
  int pumps = 0;
  int pumpsOutside = 0;
  SetNetworkWaitHooks({[&] { ++depth, ++begins; }, [&] { depth == 1 ? ++pumps : ++pumpsOutside; },
                       [&] { --depth; }});
  FakePop3Server server({Line("+OK"), Receive(), StaySilent()});
  ASSERT_TRUE(server.ok()) << server.error();
  const Result result = RunAgainst(server, 300ms);
  SetNetworkWaitHooks({});
  EXPECT_EQ(result.outcome, CheckOutcome::noUserReply);
  EXPECT_GE(begins, 1);
  EXPECT_GE(pumps, 1);  // the silent 300 ms wait spans several 20 ms slices
  EXPECT_EQ(pumpsOutside, 0);
  EXPECT_EQ(depth, 0);
}

// The real factory that AfxSocketInit installs connects to port 110; a private network
// namespace lets the test own that port.
TEST(DefaultFactory, ConnectsToPort110) {
  if (const std::string why = fakes::NoPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
  FakePop3Options options;
  options.port = kPop3Port;
  FakePop3Server server(GoodConversation("+OK 5 500"), options);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(AfxSocketInit());
  std::vector<bool> verdicts;
  {
    MailboxCheck check;
    EXPECT_EQ(RunMailboxCheck(check, TestSettings(),
                              [&](bool mailFound) { verdicts.push_back(mailFound); }),
              CheckOutcome::completed);
  }
  EXPECT_EQ(verdicts, std::vector<bool>{true});
  ASSERT_TRUE(server.WaitForFinished(1, kBound));
  EXPECT_EQ(server.Received(0), kConversation);
  SetDefaultConnectionFactory({});
}

// The resolver gives ::1 first for a name with both loopbacks; with the server on 127.0.0.1
// alone, the refused first address is followed by the next.
TEST(DefaultFactory, TriesEveryAddressOfTheName) {
  if (const std::string why = fakes::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
  ASSERT_TRUE(fakes::UsePrivateHostsFile("::1 dual.test\n127.0.0.1 dual.test\n", error)) << error;
  FakePop3Options options;
  options.port = kPop3Port;
  FakePop3Server server(GoodConversation("+OK 0 0"), options);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(AfxSocketInit());
  {
    MailboxCheck check;
    EXPECT_EQ(RunMailboxCheck(check, TestSettings("dual.test"), nullptr), CheckOutcome::completed);
  }
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
  SetDefaultConnectionFactory({});
}

// An address that never answers must not use up the whole connect bound: here ::1 comes first
// and its listener's queue is full, so its SYNs are dropped and the connect hangs; the next
// address, 127.0.0.1, must still get its turn within the bound.
TEST(DefaultFactory, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  if (const std::string why = fakes::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
  ASSERT_TRUE(fakes::UsePrivateHostsFile("::1 dead.test\n127.0.0.1 dead.test\n", error)) << error;

  const int full = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(full, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(full, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one), 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(full, 0), 0);
  socklen_t length = sizeof at;
  ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&at), &length), 0);
  const std::uint16_t port = ntohs(at.sin6_port);
  // One connection fills the queue of a listener with backlog 0; later SYNs are dropped.
  const int filler = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

  FakePop3Options options;
  options.port = port;
  FakePop3Server server(GoodConversation("+OK 0 0"), options);
  ASSERT_TRUE(server.ok()) << server.error();
  MailboxCheck check([port] { return MakeTcpConnectionToPort(port, 2s, 10s); });
  EXPECT_EQ(RunMailboxCheck(check, TestSettings("dead.test"), nullptr), CheckOutcome::completed);
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
  ::close(filler);
  ::close(full);
}

// The name lookup counts against the connect bound: a name server that takes the query and
// never answers ends the check as connectFailed once the bound has passed, not when the
// resolver gives up (30 s here).
TEST(DefaultFactory, ANameServerThatNeverAnswersEndsWithinTheConnectBound) {
  if (const std::string why = fakes::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_TRUE(fakes::UsePrivateHostsFile("127.0.0.1 localhost\n", error)) << error;
  ASSERT_TRUE(fakes::UsePrivateEtcFile(
      "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", error))
      << error;

  MailboxCheck check([] { return MakeTcpConnectionToPort(kPop3Port, 500ms, 1s); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunMailboxCheck(check, TestSettings("silent.test"), nullptr),
            CheckOutcome::connectFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ::close(silent);
}

}  // namespace
}  // namespace tovik
