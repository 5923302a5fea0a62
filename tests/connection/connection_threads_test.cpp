// The real connection off the window thread: the hooks the window thread installed do not run
// there, the bounds hold, and a Close from another thread ends a wait at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "core/mailbox_check.h"
#include "shell/platform/sockets.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/seams.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::FakePop3Server;
using fakes::Line;
using fakes::Receive;
using fakes::StaySilent;

constexpr auto kBound = 20s;  // for waits that end at once unless something is broken

Settings LoopbackSettings(std::string server = "127.0.0.1") {
  Settings settings;
  settings.server = std::move(server);
  settings.userId = "u";
  settings.password = "p";
  return settings;
}

TEST(OtherThread, RunsNoHooksAndKeepsTheBounds) {
  std::atomic<int> calls{0};
  SetNetworkWaitHooks({[&] { ++calls; }, [&] { ++calls; }, [&] { ++calls; }});
  FakePop3Server server({Line("+OK"), Receive(), StaySilent()});
  ASSERT_TRUE(server.ok()) << server.error();
  const Settings settings = LoopbackSettings();
  CheckOutcome outcome = CheckOutcome::completed;
  const auto started = Clock::now();
  std::thread([&] {
    MailboxCheck check(server.Factory(300ms));
    outcome = RunMailboxCheck(check, settings, nullptr);
  }).join();
  const auto took = Clock::now() - started;
  SetNetworkWaitHooks({});
  EXPECT_EQ(OutcomeName(outcome), OutcomeName(CheckOutcome::noUserReply));
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
  EXPECT_EQ(server.Received(0), "USER u\r\n");
  EXPECT_EQ(calls, 0);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);
}

// Runs work on a thread of its own and closes the connection from this thread while the work
// waits (a Close that came before the wait would end it the same way). How long the work went
// on after the Close.
Clock::duration CloseWhileWaiting(Connection& connection, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done) << "the work did not wait";
  const auto closing = Clock::now();
  connection.Close();
  worker.join();
  return Clock::now() - closing;
}

// Every wait has a bound of 30 s here; each must end as soon as the Close comes.
TEST(OtherThread, CloseEndsAReadAtOnce) {
  FakePop3Server server({Line("+OK"), StaySilent()});
  ASSERT_TRUE(server.ok()) << server.error();
  const auto connection = MakeTcpConnectionToPort(server.port(), 30s, 30s);
  ASSERT_TRUE(connection->Create());
  ASSERT_TRUE(connection->Connect("127.0.0.1", kPop3Port));
  std::string line;
  ASSERT_EQ(connection->ReadLine(line), ReadStatus::line);
  ReadStatus status = ReadStatus::line;
  EXPECT_LT(CloseWhileWaiting(*connection, [&] { status = connection->ReadLine(line); }), 1s);
  EXPECT_EQ(status, ReadStatus::ended);
  EXPECT_THROW(connection->WriteAll("QUIT\r\n"), ConnectionError);
  EXPECT_TRUE(server.WaitForFinished(1, kBound));
}

TEST(OtherThread, CloseEndsAHandshakeAtOnce) {
  SilentServer silent;
  ASSERT_NE(silent.Port(), 0);
  const auto connection = MakeTcpConnectionToPort(silent.Port(), 30s, 30s);
  ASSERT_TRUE(connection->Create());
  ASSERT_TRUE(connection->Connect("127.0.0.1", kPop3Port));
  TlsResult result{TlsStatus::ok, {}};
  EXPECT_LT(CloseWhileWaiting(*connection, [&] { result = connection->StartTls("localhost"); }),
            1s);
  EXPECT_EQ(result.status, TlsStatus::failed);
}

}  // namespace
}  // namespace tovik
