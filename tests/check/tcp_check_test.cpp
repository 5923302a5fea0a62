// The mailbox check over the real socket layer against a scripted server on a real socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/mailbox_check.h"
#include "shell/platform/sockets.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/hostile_peers.h"
#include "tests/support/net_namespace.h"
#include "tests/support/seams.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using fakes::FakePop3Options;
using fakes::FakePop3Server;
using fakes::GoodConversation;
using fakes::Line;
using fakes::Receive;
using fakes::StaySilent;

constexpr auto kBound = 20s;  // for waits that end at once unless something is broken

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

// Each row of the shared table, with the window thread's hooks installed (pumped) and without
// them (as tovik-check and any other thread run: each wait in one piece).
class HostilePeers : public ::testing::TestWithParam<std::tuple<fakes::HostileRow, bool>> {};

TEST_P(HostilePeers, EndAsTheRowSays) {
  const auto& [row, hooked] = GetParam();
  FakePop3Server server(row.script, row.options);
  ASSERT_TRUE(server.ok()) << server.error();
  int depth = 0, begins = 0, pumps = 0, outside = 0;
  if (hooked) {
    SetNetworkWaitHooks(
        {[&] { ++depth, ++begins; }, [&] { depth == 1 ? ++pumps : ++outside; }, [&] { --depth; }});
  }
  fakes::HostileRun run;
  const auto started = std::chrono::steady_clock::now();
  {
    MailboxCheck check(server.Factory(std::chrono::milliseconds(row.replyMs)));
    try {
      const CheckOutcome outcome =
          RunMailboxCheck(check, TestSettings(row.server),
                          [&](bool mailFound) { run.verdicts += mailFound ? "1" : "0"; });
      run.result = "outcome: " + std::string(OutcomeName(outcome));
    } catch (const ConnectionError& error) {
      run.result = std::string("error: ") + error.what();
    }
  }
  run.elapsedMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started)
                                        .count());
  SetNetworkWaitHooks({});
  run.hooks = {{"begins", begins}, {"pumps", pumps}, {"outside", outside}, {"depth", depth}};
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
  run.received = server.Received(0);
  fakes::ExpectAsTheRowSays(row, run, hooked);
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeers,
                         ::testing::Combine(::testing::ValuesIn(fakes::HostileRows()),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_pumped" : "_unpumped");
                         });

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

// A listener on 127.0.0.1 whose queue is full: it drops further SYNs, so a connect there never
// completes.
struct FullListener {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<int> fillers;
  std::uint16_t port = 0;
  FullListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 0) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), size);
      fillers.push_back(fd);
    }
    port = ntohs(address.sin_port);
  }
  ~FullListener() {
    for (const int fd : fillers) ::close(fd);
    ::close(listener);
  }
};

TEST(ConnectFailed, WhenTheConnectBoundPasses) {
  FullListener full;
  ASSERT_NE(full.port, 0);
  MailboxCheck check([&] { return MakeTcpConnectionToPort(full.port, 300ms, 5s); });
  EXPECT_EQ(RunMailboxCheck(check, TestSettings(), nullptr), CheckOutcome::connectFailed);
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

// An address that never answers must not hold up the next: here ::1 comes first and its
// listener's queue is full, so its SYNs are dropped and the connect hangs; 127.0.0.1 is tried
// while it hangs and wins.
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
  MailboxCheck check([port] { return MakeTcpConnectionToPort(port, 10s, 10s); });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunMailboxCheck(check, TestSettings("dead.test"), nullptr), CheckOutcome::completed);
  // The next address starts 250 ms after the first, not after a share of the 10 s bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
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

// Runs work on a thread of its own and closes the connection from this thread while the work
// waits (a Close that came before the wait would end it the same way). How long the work went
// on after the Close.
std::chrono::steady_clock::duration CloseWhileWaiting(Connection& connection,
                                                      const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "the work did not wait";
  const auto closing = std::chrono::steady_clock::now();
  connection.Close();
  worker.join();
  return std::chrono::steady_clock::now() - closing;
}

// Every wait has a bound of 30 s here; each must end as soon as the Close comes (connect and
// name lookup here, with Linux's ways to make them hang; reads and handshakes on every system in
// tests/connection).
TEST(OtherThread, CloseEndsAConnectAtOnce) {
  FullListener full;
  ASSERT_NE(full.port, 0);
  const auto connection = MakeTcpConnectionToPort(full.port, 30s, 30s);
  ASSERT_TRUE(connection->Create());
  bool connected = true;
  EXPECT_LT(CloseWhileWaiting(*connection,
                              [&] { connected = connection->Connect("127.0.0.1", kPop3Port); }),
            1s);
  EXPECT_FALSE(connected);
}

TEST(OtherThread, CloseEndsANameLookupAtOnce) {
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
  ASSERT_TRUE(fakes::UsePrivateEtcFile(
      "/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", error))
      << error;
  const auto connection = MakeTcpConnectionToPort(kPop3Port, 30s, 30s);
  ASSERT_TRUE(connection->Create());
  bool connected = true;
  EXPECT_LT(CloseWhileWaiting(*connection,
                              [&] { connected = connection->Connect("silent.test", kPop3Port); }),
            1s);
  EXPECT_FALSE(connected);
  ::close(silent);
}

}  // namespace
}  // namespace tovik
