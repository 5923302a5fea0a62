// The window timer: ticks inside nested loops (also a box opened by a tick), re-arming, stopping,
// and ticks held back while a network wait runs.
#include <chrono>
#include <thread>

#include "res/resource.h"
#include "shell/platform/sockets.h"
#include "tests/layer/layer_test_support.h"
#include "tests/support/seams.h"

namespace tovik::testing_layer {
namespace {

constexpr unsigned kTimer = 1;

TEST(TimerTest, TickRunsInsideTheBoxThatTheFormerTickOpened) {
  ProbeDlg window(IDD_MAIN);
  int ticks = 0;
  std::vector<std::size_t> boxesOpenAtTick;
  window.onTimer = [&](ProbeDlg& self, unsigned) {
    ++ticks;
    boxesOpenAtTick.push_back(test::OpenMessageBoxes().size());
    if (ticks == 1) {
      self.MessageBox("first", "error");  // the second tick has to come in here
    } else {
      self.KillTimer(kTimer);
      test::PressMessageBoxOk();
    }
  };
  RunModal(window, [&](CDialog& open) {
    open.SetTimer(kTimer, 20);
    test::When([&] { return ticks >= 2 && test::OpenMessageBoxes().empty(); },
               [&] { open.EndDialog(IDOK); }, kWaitLimit,
               [&] {
                 while (test::PressMessageBoxOk()) {
                 }
                 open.KillTimer(kTimer);
                 open.EndDialog(IDCANCEL);
               });
  });
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(boxesOpenAtTick, (std::vector<std::size_t>{0, 1}));
}

TEST(TimerTest, TicksArriveInsideAModalDialog) {
  ProbeDlg window(IDD_MAIN);
  int ticks = 0;
  window.onTimer = [&](ProbeDlg&, unsigned) { ++ticks; };
  RunModal(window, [&](CDialog& open) {
    open.SetTimer(kTimer, 10);
    ProbeDlg inner(IDD_ABOUTBOX, &open);
    RunModal(inner, [&](CDialog& d) {
      test::When([&] { return ticks >= 3; }, [&] { d.EndDialog(IDOK); }, kWaitLimit,
                 [&] { d.EndDialog(IDCANCEL); });
    });
    open.KillTimer(kTimer);
    open.EndDialog(IDOK);
  });
  EXPECT_GE(ticks, 3);
}

TEST(TimerTest, RearmingReplacesThePeriod) {
  ProbeDlg window(IDD_MAIN);
  int ticks = 0;
  window.onTimer = [&](ProbeDlg&, unsigned) { ++ticks; };
  RunModal(window, [&](CDialog& open) {
    open.SetTimer(kTimer, 600000);
    open.SetTimer(kTimer, 20);
    EXPECT_EQ(test::TimerPeriodMs(&open, kTimer), 20);
    EXPECT_TRUE(test::RunUntil([&] { return ticks >= 1; }, kWaitLimit));
    open.KillTimer(kTimer);
    open.EndDialog(IDOK);
  });
}

TEST(TimerTest, RearmingRestartsTheCount) {
  ProbeDlg window(IDD_MAIN);
  int ticks = 0;
  window.onTimer = [&](ProbeDlg&, unsigned) { ++ticks; };
  RunModal(window, [&](CDialog& open) {
    // Armed afresh well within every period: the count never runs out.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 1200ms) {
      open.SetTimer(kTimer, 1000);
      test::RunFor(20ms);
    }
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(test::RunUntil([&] { return ticks >= 1; }, kWaitLimit));
    open.KillTimer(kTimer);
    open.EndDialog(IDOK);
  });
}

TEST(TimerTest, PeriodsUpToTheLargestSignedValueAreKept) {
  ProbeDlg window(IDD_MAIN);
  RunModal(window, [&](CDialog& open) {
    const struct {
      std::uint32_t asked;
      int kept;
    } cases[] = {
        {0x7FFFFFFF, 0x7FFFFFFF}, {0xFFFFFFFF, 0x7FFFFFFF}, {1, 10}, {0, 10}, {1000, 1000}};
    for (const auto& c : cases) {
      open.SetTimer(kTimer, c.asked);
      EXPECT_EQ(test::TimerPeriodMs(&open, kTimer), c.kept) << c.asked;
      EXPECT_TRUE(test::IsTimerArmed(&open, kTimer)) << c.asked;
    }
    open.KillTimer(kTimer);
    EXPECT_FALSE(test::IsTimerArmed(&open, kTimer));
    open.EndDialog(IDOK);
  });
}

TEST(TimerTest, NoTickAfterKillTimerAlsoNotAQueuedOne) {
  ProbeDlg window(IDD_MAIN);
  int ticks = 0;
  window.onTimer = [&](ProbeDlg&, unsigned) { ++ticks; };
  RunModal(window, [&](CDialog& open) {
    open.SetTimer(kTimer, 10);
    ASSERT_TRUE(test::RunUntil([&] { return ticks >= 2; }, kWaitLimit));
    // A tick that fell due during a wait is queued when the wait ends; KillTimer drops it.
    NetworkWaitHooks hooks = test::LayerNetworkWaitHooks();
    hooks.begin();
    std::this_thread::sleep_for(40ms);
    hooks.pump();
    hooks.end();
    open.KillTimer(kTimer);
    const int atKill = ticks;
    test::RunFor(200ms);
    EXPECT_EQ(ticks, atKill);
    open.EndDialog(IDOK);
  });
}

// A wait as the socket layer makes it: begin, pump between short slices, end.
void NetworkWait(std::chrono::milliseconds length) {
  const NetworkWaitHooks hooks = test::LayerNetworkWaitHooks();
  const auto start = std::chrono::steady_clock::now();
  hooks.begin();
  while (std::chrono::steady_clock::now() - start < length) {
    std::this_thread::sleep_for(10ms);
    hooks.pump();
  }
  hooks.end();
}

TEST(TimerTest, NoTickDuringANetworkWaitAndOneAfterIt) {
  ProbeDlg window(IDD_MAIN);
  int ticks = 0;
  bool tickInWait = false;
  window.onTimer = [&](ProbeDlg&, unsigned) {
    ++ticks;
    if (test::InNetworkWait()) tickInWait = true;
  };
  RunModal(window, [&](CDialog& open) {
    open.SetTimer(kTimer, 400);
    NetworkWait(1300ms);  // three periods and more fall due meanwhile
    EXPECT_EQ(ticks, 0);
    test::RunFor(200ms);  // less than a period: the held tick only
    EXPECT_EQ(ticks, 1);
    open.KillTimer(kTimer);
    open.EndDialog(IDOK);
  });
  EXPECT_FALSE(tickInWait);
}

TEST(TimerTest, WaitInsideATickHandlerHoldsTheNextTick) {
  ProbeDlg window(IDD_MAIN);
  int ticks = 0;
  int ticksDuringFirst = -1;
  window.onTimer = [&](ProbeDlg&, unsigned) {
    ++ticks;
    if (ticks == 1) {
      NetworkWait(700ms);
      ticksDuringFirst = ticks;
    }
  };
  RunModal(window, [&](CDialog& open) {
    open.SetTimer(kTimer, 300);
    EXPECT_TRUE(test::RunUntil([&] { return ticks >= 2; }, kWaitLimit));
    open.KillTimer(kTimer);
    open.EndDialog(IDOK);
  });
  EXPECT_EQ(ticksDuringFirst, 1);
}

TEST(TimerTest, ARealReplyWaitDeliversNoTickAndOneAfterwards) {
  SilentServer server;
  ASSERT_NE(server.Port(), 0);
  ProbeDlg window(IDD_MAIN);
  int ticks = 0;
  int ticksInRead = -1;
  ReadStatus status = ReadStatus::line;
  window.onTimer = [&](ProbeDlg&, unsigned) {
    ++ticks;
    if (ticks != 1) return;
    auto connection = MakeTcpConnectionToPort(server.Port(), 2000ms, 800ms);
    if (!connection->Create() || !connection->Connect("127.0.0.1", kPop3Port)) return;
    std::string line;
    status = connection->ReadLine(line);
    ticksInRead = ticks;
  };
  RunModal(window, [&](CDialog& open) {
    open.SetTimer(kTimer, 200);
    EXPECT_TRUE(test::RunUntil([&] { return ticks >= 2; }, kWaitLimit));
    open.KillTimer(kTimer);
    open.EndDialog(IDOK);
  });
  EXPECT_EQ(status, ReadStatus::timedOut);
  EXPECT_EQ(ticksInRead, 1);
}

}  // namespace
}  // namespace tovik::testing_layer
