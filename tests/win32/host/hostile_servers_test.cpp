// The Winsock connection against scripted servers, the shared table of hostile peers first:
// each case starts a server here, on Linux, and runs the Windows probe under Wine against it
// (same network namespace, the one the test run made).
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
#include "tests/support/hostile_peers.h"
#include "tests/win32/host/probe.h"

namespace tovik {

namespace {

using namespace std::chrono_literals;
using fakes::FakePop3Options;
using fakes::FakePop3Server;
using fakes::GoodConversation;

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

// Each row of the shared table, against the probe (which installs the hooks, as the window
// thread has them). What the server got is checked after the probe ended.
class HostilePeers : public ::testing::TestWithParam<fakes::HostileRow> {
 protected:
  void SetUp() override {
    if (std::getenv("TOVIK_WIN32_PROBE") == nullptr) {
      GTEST_FAIL() << "TOVIK_WIN32_PROBE names no probe program";
    }
  }
};

TEST_P(HostilePeers, EndAsTheRowSays) {
  const fakes::HostileRow& row = GetParam();
  FakePop3Server server(row.script, row.options);
  ASSERT_TRUE(server.ok()) << server.error();
  const ProbeResult probe = RunProbe(row.server, server.port(), 10000, row.replyMs);
  ASSERT_TRUE(probe.ran) << "the probe gave no result";
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
  fakes::HostileRun run;
  run.result = probe.result;
  run.verdicts = probe.verdicts;
  run.hooks = probe.hooks;
  run.elapsedMs = probe.elapsedMs;
  run.received = server.Received(0);
  fakes::ExpectAsTheRowSays(row, run);
  if (row.replyMs == fakes::kShortReplyMs) {
    std::printf("[ bound ] %s: %d ms reply bound ended after %ld ms\n", row.name, row.replyMs,
                probe.elapsedMs);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostilePeers, ::testing::ValuesIn(fakes::HostileRows()),
                         [](const auto& info) { return std::string(info.param.name); });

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
