// The Winsock connection against scripted hostile servers: each case starts a server here, on
// Linux, and runs the Windows probe under Wine against it (same network namespace, the one the
// test run made). What the server got is checked after the probe ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell/platform/sockets.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/win32/host/probe.h"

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

constexpr auto kBound = 30s;
const std::string kConversation = "USER u\r\nPASS p\r\nSTAT\r\nQUIT\r\n";

class HostileServers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TOVIK_WIN32_PROBE") == nullptr) {
      GTEST_FAIL() << "TOVIK_WIN32_PROBE names no probe program";
    }
  }
};

struct Case {
  const char* name;
  FakeScript script;
  FakePop3Options options;
  int replyMs;
  std::string result;
  std::string verdicts;
  std::string received;
};

FakePop3Options Mode(bool lfOnly, bool oneByte) {
  FakePop3Options options;
  options.lfOnly = lfOnly;
  options.oneByteAtATime = oneByte;
  return options;
}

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

// What the server got is checked after the probe ended: nothing may follow a failure.
TEST_F(HostileServers, EachEndsInItsOutcome) {
  const std::string reset = "error";
  const Case cases[] = {
      {"Good", GoodConversation("+OK 2 320"), {}, 10000, "outcome: completed", "1", kConversation},
      {"LfOnly", GoodConversation("+OK 0 0"), Mode(true, false), 10000, "outcome: completed", "0",
       kConversation},
      {"OneByteAtATime", GoodConversation("+OK 1 1"), Mode(false, true), 10000,
       "outcome: completed", "1", kConversation},
      {"LfOnlyOneByteAtATime", GoodConversation("+OK 1 1"), Mode(true, true), 10000,
       "outcome: completed", "1", kConversation},
      {"SilentFromTheStart", {StaySilent()}, {}, 300, "outcome: noGreeting", "", ""},
      {"SilentAfterUser",
       {Line("+OK"), Receive(), StaySilent()},
       {},
       300,
       "outcome: noUserReply",
       "",
       "USER u\r\n"},
      {"SilentAfterStat",
       With(UpToStat("+OK 0 0"), {Receive(), StaySilent()}),
       {},
       300,
       "outcome: noQuitReply",
       "0",
       kConversation},
      {"NoLineEnd", {Raw("+OK"), StaySilent()}, {}, 300, "outcome: noGreeting", "", ""},
      {"TricklesNoLineEnd",
       {Raw("+OK slowly but never ending"), StaySilent()},
       Mode(false, true),
       300,
       "outcome: noGreeting",
       "",
       ""},
      {"ClosesWithoutGreeting", {CloseHere()}, {}, 10000, "outcome: noGreeting", "", ""},
      {"HalfGreetingThenClose",
       {Raw("+OK no line end"), CloseHere()},
       {},
       10000,
       "outcome: noGreeting",
       "",
       ""},
      {"ClosesAfterStatReply",
       With(UpToStat("+OK 1 100"), {CloseHere()}),
       {},
       10000,
       "outcome: noQuitReply",
       "1",
       kConversation},
      {"HangsUpAfterStatReply",
       With(UpToStat("+OK 1 100"), {fakes::HangUpHere()}),
       {},
       10000,
       "outcome: noQuitReply",
       "1",
       "USER u\r\nPASS p\r\nSTAT\r\n"},
      {"PasswordRejected",
       {Line("+OK"), Receive(), Line("+OK"), Receive(), Line("-ERR wrong")},
       {},
       10000,
       "outcome: passRejected",
       "",
       "USER u\r\nPASS p\r\n"},
      {"OversizedGreeting",
       With({Raw("+" + std::string(1 << 20, 'x') + "\r\n")},
            {Receive(), Line("+OK"), Receive(), Line("+OK"), Receive(), Line("+OK 0 0"), Receive(),
             Line("+OK")}),
       {},
       10000,
       "outcome: completed",
       "0",
       kConversation},
      {"ResetMidGreeting", {Raw("+OK hal"), ResetHere()}, {}, 10000, reset, "", ""},
      {"ResetAfterGreeting", {Line("+OK"), ResetHere()}, {}, 10000, reset, "", ""},
      {"ResetBeforeGreeting", {ResetHere()}, {}, 10000, reset, "", ""},
      {"ResetAwaitingQuitReply",
       With(UpToStat("+OK 4 4"), {Receive(), ResetHere()}),
       {},
       10000,
       reset,
       "1",
       kConversation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePop3Server server(c.script, c.options);
    ASSERT_TRUE(server.ok()) << server.error();
    const ProbeResult probe = RunProbe("127.0.0.1", server.port(), 10000, c.replyMs);
    ASSERT_TRUE(probe.ran) << "the probe gave no result";
    if (c.result == reset) {
      EXPECT_TRUE(probe.result.starts_with("error: ")) << probe.result;
    } else {
      EXPECT_EQ(probe.result, c.result);
    }
    EXPECT_EQ(probe.verdicts, c.verdicts);
    EXPECT_TRUE(server.WaitForFinished(1, kBound));
    EXPECT_EQ(server.Received(0), c.received);
    // Every wait ran the hooks, pumped only inside a wait, and ended them all.
    EXPECT_GE(probe.hooks.at("begins"), 1);
    EXPECT_EQ(probe.hooks.at("outside"), 0);
    EXPECT_EQ(probe.hooks.at("depth"), 0);
    if (c.replyMs == 300) {
      // The bound holds: no reply within 300 ms ends the check soon after, with windows pumped
      // meanwhile (20 ms slices).
      EXPECT_GE(probe.elapsedMs, 290);
      EXPECT_LT(probe.elapsedMs, 3000);
      EXPECT_GE(probe.hooks.at("pumps"), 5);
      std::printf("[ bound ] %s: 300 ms reply bound ended after %ld ms\n", c.name, probe.elapsedMs);
    }
  }
}

// A port on 127.0.0.1 that nothing listens on.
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

TEST_F(HostileServers, RefusedUnresolvableOrEmptyNameIsConnectFailed) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  for (const std::string host : {"127.0.0.1", "nonexistent.invalid", "-"}) {
    SCOPED_TRACE(host);
    const ProbeResult probe = RunProbe(host, refusing.port, 5000, 5000);
    EXPECT_EQ(probe.result, "outcome: connectFailed");
  }
}

TEST_F(HostileServers, TheConnectBoundHolds) {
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
  const ProbeResult probe = RunProbe("127.0.0.1", ntohs(address.sin_port), 300, 5000);
  EXPECT_EQ(probe.result, "outcome: connectFailed");
  EXPECT_GE(probe.elapsedMs, 290);
  EXPECT_LT(probe.elapsedMs, 3000);
  std::printf("[ bound ] 300 ms connect bound ended after %ld ms\n", probe.elapsedMs);
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(HostileServers, Ipv6Loopback) {
  FakePop3Options options;
  options.address = "::1";
  FakePop3Server server(GoodConversation("+OK 0 0"), options);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << server.error();
  const ProbeResult probe = RunProbe("::1", server.port(), 10000, 10000);
  EXPECT_EQ(probe.result, "outcome: completed");
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
  EXPECT_EQ(server.Received(0), kConversation);
}

}  // namespace
}  // namespace tovik
