// The listener against the kernel's own messages: a private network namespace per test, where
// adding addresses to its loopback device is a change that touches nothing outside.
#include "shell/platform/network_change.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_namespace.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Changes {
 public:
  void Told() {
    {
      std::lock_guard lock(mutex_);
      times_.push_back(Clock::now());
    }
    told_.notify_all();
  }
  // Waits (bounded) until count calls came; how many came.
  std::size_t WaitFor(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    told_.wait_for(lock, bound, [&] { return times_.size() >= count; });
    return times_.size();
  }
  Clock::time_point Last() {
    std::lock_guard lock(mutex_);
    return times_.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable told_;
  std::vector<Clock::time_point> times_;
};

// Runs `ip args...` in this namespace; false when it failed or outlasted its bound (it is
// then killed by its PID).
bool Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("ip", argv.data());
    ::_exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  for (const auto end = Clock::now() + 5s; Clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

class NetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = fakes::NoPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    std::string error;
    ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
    listener_ = ListenForNetworkChanges([this] { changes_.Told(); });
    ASSERT_NE(listener_, nullptr);
  }

  Changes changes_;
  std::unique_ptr<NetworkChangeListener> listener_;
};

TEST_F(NetworkChangeTest, AddressBurstIsToldOnceSoonAfterItsEnd) {
  EXPECT_EQ(changes_.WaitFor(1, 700ms), 0u) << "nothing changed yet";
  const auto began = Clock::now();
  for (const char* address : {"10.7.0.1/32", "10.7.0.2/32", "10.7.0.3/32", "fd00:7::1/128"}) {
    ASSERT_TRUE(Ip({"address", "add", address, "dev", "lo"})) << address;
  }
  ASSERT_EQ(changes_.WaitFor(1, 3s), 1u);
  const auto late = changes_.Last() - began;
  EXPECT_GE(late, kNetworkChangeQuiet);
  EXPECT_LT(late, 2s);
  EXPECT_EQ(changes_.WaitFor(2, 1500ms), 1u) << "one burst, one call";

  // A later change is told again.
  ASSERT_TRUE(Ip({"address", "del", "10.7.0.2/32", "dev", "lo"}));
  EXPECT_EQ(changes_.WaitFor(2, 3s), 2u);
}

TEST_F(NetworkChangeTest, LinkChangeIsTold) {
  ASSERT_TRUE(Ip({"link", "set", "lo", "down"}));
  EXPECT_EQ(changes_.WaitFor(1, 3s), 1u);
}

TEST_F(NetworkChangeTest, MessageFromAnotherProcessIsIgnored) {
  // Root may send to the address group; a message that claims an address was added.
  const int sender = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  ASSERT_GE(sender, 0);
  sockaddr_nl group{};
  group.nl_family = AF_NETLINK;
  group.nl_groups = RTMGRP_IPV4_IFADDR;
  nlmsghdr header{};
  header.nlmsg_len = sizeof header;  // too short for the kernel to act on
  header.nlmsg_type = RTM_NEWADDR;
  const ssize_t sent = ::sendto(sender, &header, sizeof header, 0,
                                reinterpret_cast<const sockaddr*>(&group), sizeof group);
  ::close(sender);
  if (sent != static_cast<ssize_t>(sizeof header)) GTEST_SKIP() << "cannot send to the group";
  EXPECT_EQ(changes_.WaitFor(1, 1500ms), 0u);
}

TEST_F(NetworkChangeTest, StopsAtOnceAndTellsNothingAfter) {
  ASSERT_TRUE(Ip({"address", "add", "10.7.0.9/32", "dev", "lo"}));
  const auto began = Clock::now();
  listener_.reset();  // within the burst's quiet time
  EXPECT_LT(Clock::now() - began, 200ms);
  EXPECT_EQ(changes_.WaitFor(1, 1s), 0u);
}

}  // namespace
}  // namespace tovik
