// The main window as the program runs it: the check timer and the reactions of the check cycle,
// against a scripted POP3 server on a real socket, and the window's own entries.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "core/check_cycle.h"
#include "core/settings.h"
#include "res/resource.h"
#include "shell/mail_watch_app.h"
#include "shell/mail_watch_dlg.h"
#include "shell/platform/test_access.h"
#include "tests/gui/gui_fixture.h"
#include "tests/gui/mail_program.h"
#include "tests/gui/resident_memory.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/seams.h"

namespace tovik::guitest {
namespace {

using namespace tovik::fakes;
using test::Key;
using test::MouseButton;

constexpr unsigned kGotMailColour = 0xFC9551;
constexpr Point kOnThePicture{20, 20};

std::size_t Boxes() {
  return test::OpenMessageBoxes().size();
}

CDialog* TopDialog() {
  const auto dialogs = test::OpenDialogs();
  return dialogs.empty() ? nullptr : dialogs.back();
}

bool TopDialogIs(int templateId) {
  const CDialog* top = TopDialog();
  return top != nullptr && top->TemplateId() == templateId && top->IsWindowVisible();
}

bool ShowsGotMail(const CWnd& window) {
  const CWnd* picture = window.GetDlgItem(IDC_STATUS_PICTURE);
  const Bitmap* bitmap = picture != nullptr ? picture->GetBitmap() : nullptr;
  if (bitmap == nullptr) return false;
  for (int y = 0; y < bitmap->Height(); ++y) {
    for (int x = 0; x < bitmap->Width(); ++x) {
      if (bitmap->PixelAt(x, y) == kGotMailColour) return true;
    }
  }
  return false;
}

FakeScript PasswordRefused() {
  return {Line("+OK ready"), Receive(), Line("+OK"), Receive(), Line("-ERR no")};
}

class MainWindowTest : public GuiTest {
 protected:
  void UseServer(FakePop3Server& server) {
    ASSERT_TRUE(server.ok()) << server.error();
    SetDefaultConnectionFactory(starts.Wrap(server.Factory(5s, 5s)));
  }

  // Runs the main window as the application does, with the steps running inside its loops.
  int RunMainWindow(Steps& steps) {
    CMailWatchDlg mainWindow;
    window = &mainWindow;
    theApp.m_pMainWnd = &mainWindow;
    opened = Clock::now();
    steps.Start();
    const int result = mainWindow.DoModal();
    theApp.m_pMainWnd = nullptr;
    window = nullptr;
    return result;
  }

  bool WindowOpen() const { return window != nullptr && window->IsWindowVisible(); }
  bool TimerArmed() const { return test::IsTimerArmed(window, CHECK_TIMER_ID); }
  std::optional<int> TimerPeriod() const { return test::TimerPeriodMs(window, CHECK_TIMER_ID); }
  bool Idle() const { return !test::InNetworkWait(); }

  CMailWatchDlg* window = nullptr;
  CheckStarts starts;
  Clock::time_point opened;
};

TEST_F(MainWindowTest, FirstCheckAboutASecondAfterOpeningThenOneIntervalAfterTheFirst) {
  // No settings file: the first check still comes; the interval is the one in memory.
  FakePop3Server server(GoodConversation("+OK 2 320"));
  UseServer(server);
  SetCheckPeriodFloorForTests(100);
  theSettings.intervalMs = 1500;
  std::optional<int> firstPeriod;
  Steps steps;
  steps
      .Then(
          "the window", [&] { return WindowOpen(); }, [&] { firstPeriod = TimerPeriod(); })
      .Then(
          "the second check", [&] { return starts.Count() >= 2 && Idle(); },
          [&] {
            EXPECT_EQ(Boxes(), 0u);
            EXPECT_TRUE(ShowsGotMail(*window));
            EXPECT_EQ(window->GetCaption(), "Tovik");
            test::PressKey(window, Key::escape);
          });
  EXPECT_EQ(RunMainWindow(steps), IDCANCEL);
  EXPECT_EQ(firstPeriod, 1000);
  ASSERT_GE(starts.Count(), 2u);
  const auto first = starts.At(0) - opened;
  const auto second = starts.At(1) - starts.At(0);
  EXPECT_GE(first, 900ms) << Seconds(first);
  EXPECT_LT(first, 4s) << Seconds(first);
  EXPECT_GE(second, 1450ms) << Seconds(second);
  EXPECT_LT(second, 4500ms) << Seconds(second);
}

TEST_F(MainWindowTest, ReportOnlyKeepsTheTimerRunningAndPutsASecondBoxOverTheFirst) {
  FakePop3Server server(FakeScript{CloseHere()});  // no greeting
  UseServer(server);
  SetCheckPeriodFloorForTests(100);
  theSettings.intervalMs = 1500;
  Steps steps;
  steps
      .Then(
          "the first box", [] { return Boxes() == 1; },
          [&] {
            const auto box = test::OpenMessageBoxes().at(0);
            EXPECT_EQ(box.caption, "error");
            EXPECT_EQ(box.text, "no responce 1");
            EXPECT_EQ(box.owner, window);
            EXPECT_TRUE(TimerArmed());
            EXPECT_EQ(TimerPeriod(), 1500);
          })
      .Then(
          "a second box over the first", [] { return Boxes() == 2; },
          [&] {
            for (const auto& box : test::OpenMessageBoxes()) EXPECT_EQ(box.text, "no responce 1");
            EXPECT_EQ(starts.Count(), 2u);
            EXPECT_GE(starts.At(1) - starts.At(0), 1450ms);
          })
      .CloseEverything();
  RunMainWindow(steps);
  EXPECT_GE(starts.Count(), 2u);
}

TEST_F(MainWindowTest, AtMostFiveBoxesWhileChecksGoOnBehindThem) {
  FakePop3Server server(FakeScript{CloseHere()});
  UseServer(server);
  SetCheckPeriodFloorForTests(100);
  theSettings.intervalMs = 300;
  std::size_t checksAtFive = 0;
  Steps steps;
  steps
      .Then(
          "five boxes", [] { return Boxes() == 5; }, [&] { checksAtFive = starts.Count(); })
      .Hold("never a sixth box", 2s, [] { return Boxes() <= 5; })
      .Then(
          "checks behind the boxes", [&] { return starts.Count() >= checksAtFive + 3; },
          [&] { EXPECT_EQ(Boxes(), 5u); })
      .CloseEverything();
  RunMainWindow(steps);
}

TEST_F(MainWindowTest, ResetsEveryTickStopAtFiveBoxesTheFrameworksIncludedAndMemoryStaysFlat) {
  // A server that greets and then resets: each tick's error goes to the framework's box, which
  // counts toward the same cap as the cycle's boxes (and one of those over them).
  FakePop3Server server(FakeScript{Line("+OK ready"), Receive(), ResetHere()});
  UseServer(server);
  SetCheckPeriodFloorForTests(20);
  theSettings.intervalMs = 20;
  std::size_t checksAtFive = 0, checks = 0;
  long kbAtFive = 0, kbAtEnd = 0;
  Steps steps;
  steps
      .Then(
          "five boxes", [] { return Boxes() == 5; },
          [&] {
            for (const auto& box : test::OpenMessageBoxes())
              EXPECT_EQ(box.caption, theApp.AppName());
            EXPECT_EQ(window->Cycle().OpenMessages(), 5);
          })
      .Then(
          "a while behind them", [&] { return starts.Count() >= 60; },
          [&] {
            checksAtFive = starts.Count();
            kbAtFive = ResidentKb();
          })
      .Hold("never a sixth box", 1s, [] { return Boxes() <= 5; })
      .Then(
          "many more checks behind the boxes", [&] { return starts.Count() >= checksAtFive + 300; },
          [&] {
            EXPECT_EQ(Boxes(), 5u);
            checks = starts.Count();
            kbAtEnd = ResidentKb();
            // Each box left open costs about 100 kB; 300 of them would be some 30 MB.
            EXPECT_LT(kbAtEnd - kbAtFive, 8 * 1024) << kbAtEnd << " kB now";
          },
          60s)
      .CloseEverything();
  RunMainWindow(steps);
  EXPECT_GE(checks, checksAtFive + 300);
  std::printf("resident memory: %ld kB after %zu checks, %ld kB after %zu\n", kbAtFive,
              checksAtFive, kbAtEnd, checks);
}

struct ReconfigureCase {
  const char* name;
  bool confirm;             // OK with the interval "0" typed; otherwise Esc
  int periodAfterDialogMs;  // what the timer is armed with once the dialog has closed
};

void PrintTo(const ReconfigureCase& c, std::ostream* os) {
  *os << c.name;
}

class MainWindowReconfigureTest : public MainWindowTest,
                                  public ::testing::WithParamInterface<ReconfigureCase> {};

TEST_P(MainWindowReconfigureTest, NoCheckWhileTheBoxAndDialogAreOpenThenOneFullInterval) {
  const ReconfigureCase& c = GetParam();
  FakePop3Server server(PasswordRefused());
  UseServer(server);
  SetCheckPeriodFloorForTests(700);
  theSettings.intervalMs = 1500;
  auto stillOne = [&] { return starts.Count() == 1 && !TimerArmed(); };
  Clock::time_point closed;
  Steps steps;
  steps
      .Then(
          "the box", [] { return Boxes() == 1; },
          [&] {
            EXPECT_EQ(test::OpenMessageBoxes().at(0).text, "wrong password");
            EXPECT_FALSE(TimerArmed());
          })
      .Hold("no check behind the box", 2500ms, [&] { return stillOne() && Boxes() == 1; })
      .Then(
          "OK on the box", [] { return true; }, [] { test::PressMessageBoxOk(); })
      .Then(
          "the settings dialog", [] { return TopDialogIs(IDD_SETTINGS); },
          [&] { EXPECT_EQ(test::OwnerOf(TopDialog()), window); })
      .Hold("no check behind the dialog", 2500ms,
            [&] { return stillOne() && TopDialogIs(IDD_SETTINGS); })
      .Then(
          "close the dialog", [] { return true; },
          [&] {
            CDialog* dialog = TopDialog();
            dialog->GetDlgItem(IDC_INTERVAL)->SetWindowText("0");
            closed = Clock::now();
            test::PressKey(dialog, c.confirm ? Key::enter : Key::escape);
          })
      .Then(
          "the timer armed again", [&] { return TimerArmed(); },
          [&] {
            EXPECT_EQ(TimerPeriod(), c.periodAfterDialogMs);
            EXPECT_EQ(starts.Count(), 1u);
          })
      .Then(
          "the next check", [&] { return starts.Count() == 2; },
          [&] {
            EXPECT_GE(starts.At(1) - closed, std::chrono::milliseconds(c.periodAfterDialogMs - 50));
          })
      .CloseEverything();
  RunMainWindow(steps);
  EXPECT_EQ(std::filesystem::exists(kSettingsFileName), c.confirm);
}

INSTANTIATE_TEST_SUITE_P(Close, MainWindowReconfigureTest,
                         ::testing::Values(ReconfigureCase{"okWithNewInterval", true, 700},
                                           ReconfigureCase{"escKeepsInterval", false, 1500}),
                         [](const ::testing::TestParamInfo<ReconfigureCase>& info) {
                           return info.param.name;
                         });

struct ClosedBeforeBoxCase {
  const char* name;
  FakeScript script;  // ends in silence: the server's connection ends only when the client's does
  std::chrono::milliseconds replyBound;
  const char* text;
  const char* lastCommand;  // the last line the server got; nothing after it (no QUIT)
};

void PrintTo(const ClosedBeforeBoxCase& c, std::ostream* os) {
  *os << c.name;
}

class MainWindowClosedBeforeBoxTest : public MainWindowTest,
                                      public ::testing::WithParamInterface<ClosedBeforeBoxCase> {};

// A failed check does not hold the server's session while the user reads its box: the server
// sees the connection end while the box is still open.
TEST_P(MainWindowClosedBeforeBoxTest, ServerSeesTheCloseWhileTheBoxIsOpen) {
  const ClosedBeforeBoxCase& c = GetParam();
  FakePop3Server server(c.script);
  ASSERT_TRUE(server.ok()) << server.error();
  SetDefaultConnectionFactory(starts.Wrap(server.Factory(c.replyBound, 5s)));
  Steps steps;
  steps
      .Then(
          "the box", [] { return Boxes() == 1; },
          [&] { EXPECT_EQ(test::OpenMessageBoxes().at(0).text, c.text); })
      .Then(
          "the server sees the connection end", [&] { return server.WaitForFinished(1, 0ms); },
          [&] {
            EXPECT_EQ(Boxes(), 1u);
            const std::string received = server.Received(0);
            const std::size_t lineStart =
                received.size() < 2 ? 0 : received.rfind('\n', received.size() - 2) + 1;
            const std::string lastLine = received.substr(lineStart);
            EXPECT_TRUE(lastLine.starts_with(c.lastCommand) &&
                        lastLine.ends_with("\r\n") == !received.empty())
                << received;
          },
          3s)
      .CloseEverything();
  RunMainWindow(steps);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, MainWindowClosedBeforeBoxTest,
    ::testing::Values(ClosedBeforeBoxCase{"refusedLogin",
                                          {Line("+OK ready"), Receive(), Line("+OK"), Receive(),
                                           Line("-ERR no"), StaySilent()},
                                          5s,
                                          "wrong password",
                                          "PASS"},
                      ClosedBeforeBoxCase{
                          "silentServer", {StaySilent()}, 500ms, "no responce 1", ""},
                      ClosedBeforeBoxCase{"noStatReply",
                                          {Line("+OK ready"), Receive(), Line("+OK"), Receive(),
                                           Line("+OK"), Receive(), StaySilent()},
                                          500ms,
                                          "no responce 4",
                                          "STAT"}),
    [](const ::testing::TestParamInfo<ClosedBeforeBoxCase>& info) { return info.param.name; });

TEST_F(MainWindowTest, ConnectionErrorGetsTheFrameworksBoxAndTheScheduleStays) {
  FakePop3Server server(FakeScript{Line("+OK ready"), Receive(), ResetHere()});
  UseServer(server);
  SetCheckPeriodFloorForTests(100);
  theSettings.intervalMs = 1500;
  Steps steps;
  steps
      .Then(
          "the framework's box", [] { return Boxes() == 1; },
          [&] {
            const auto box = test::OpenMessageBoxes().at(0);
            EXPECT_EQ(box.caption, theApp.AppName());
            EXPECT_FALSE(box.text.empty());
            EXPECT_EQ(test::OpenDialogs().size(), 1u);  // no settings dialog
            EXPECT_TRUE(TimerArmed());
            EXPECT_EQ(TimerPeriod(), 1500);
            test::PressMessageBoxOk();
          })
      .Then(
          "the next check on schedule", [&] { return starts.Count() == 2; },
          [&] {
            EXPECT_GE(starts.At(1) - starts.At(0), 1450ms);
            EXPECT_EQ(test::OpenDialogs().size(), 1u);
          })
      .CloseEverything();
  RunMainWindow(steps);
}

TEST_F(MainWindowTest, RightClickOpensTheSettingsDialogOnceAndEscSavesNothing) {
  FakePop3Server server(GoodConversation());
  UseServer(server);
  Steps steps;
  steps
      .Then(
          "the first check", [&] { return starts.Count() == 1 && Idle() && Boxes() == 0; },
          [&] { test::Click(window, kOnThePicture, MouseButton::right); })
      .Then(
          "the settings dialog", [] { return TopDialogIs(IDD_SETTINGS); },
          [&] {
            CDialog* dialog = TopDialog();
            EXPECT_EQ(dialog->GetDlgItem(IDC_SERVER)->GetWindowText(), kDefaultServer);
            dialog->GetDlgItem(IDC_SERVER)->SetWindowText("typed.example.invalid");
            test::Click(window, kOnThePicture, MouseButton::right);  // the window is disabled
          })
      .Hold("one settings dialog", 500ms, [] { return test::OpenDialogs().size() == 2; })
      .Then(
          "Esc", [] { return true; }, [] { test::PressKey(TopDialog(), Key::escape); })
      .Then(
          "the dialog closed", [] { return test::OpenDialogs().size() == 1; },
          [&] {
            EXPECT_FALSE(std::filesystem::exists(kSettingsFileName));
            EXPECT_EQ(theSettings.server, kDefaultServer);
            EXPECT_EQ(TimerPeriod(), kDefaultIntervalMs);
          })
      .Hold("no check from closing it", 500ms, [&] { return starts.Count() == 1; })
      .Then(
          "close", [] { return true; }, [&] { test::PressKey(window, Key::escape); });
  EXPECT_EQ(RunMainWindow(steps), IDCANCEL);
}

// A login refused for now (the mailbox open in another client) is not a wrong password: no
// box, no settings dialog, the picture as the last verdict left it, and the ticks go on.
TEST_F(MainWindowTest, TransientRefusalIsQuietAndTheNextTickChecksAgain) {
  FakePop3Server server(
      {GoodConversation("+OK 2 320"), FakeScript{Line("+OK ready"), Receive(), Line("+OK"),
                                                 Receive(), Line("-ERR [IN-USE] mailbox locked")}});
  UseServer(server);
  SetCheckPeriodFloorForTests(100);
  theSettings.intervalMs = 300;
  const auto quiet = [&] { return Boxes() == 0 && !TopDialogIs(IDD_SETTINGS); };
  Steps steps;
  steps
      .Then(
          "the first check's verdict", [&] { return starts.Count() >= 1 && Idle(); },
          [&] { EXPECT_TRUE(ShowsGotMail(*window)); })
      .Hold("nothing shown while refused checks run", 1500ms, quiet)
      .Then(
          "three refused checks", [&] { return starts.Count() >= 4 && Idle(); },
          [&] {
            EXPECT_TRUE(quiet());
            EXPECT_TRUE(ShowsGotMail(*window));
            EXPECT_TRUE(TimerArmed());
            test::PressKey(window, Key::escape);
          });
  EXPECT_EQ(RunMainWindow(steps), IDCANCEL);
  EXPECT_GE(server.Accepted(), 4u);
}

TEST_F(MainWindowTest, NoQuitReplyShowsTheVerdictBeforeItsBox) {
  FakePop3Server server(FakeScript{Line("+OK ready"), Receive(), Line("+OK"), Receive(),
                                   Line("+OK"), Receive(), Line("+OK 1 10"), Receive(),
                                   CloseHere()});
  UseServer(server);
  Steps steps;
  steps
      .Then(
          "the box", [] { return Boxes() == 1; },
          [&] {
            EXPECT_EQ(test::OpenMessageBoxes().at(0).text, "no responce 5");
            EXPECT_TRUE(ShowsGotMail(*window));
            EXPECT_TRUE(TimerArmed());
          })
      .CloseEverything();
  RunMainWindow(steps);
}

TEST_F(MainWindowTest, ReconfigureWhileARightClickDialogIsOpenOpensASecondOne) {
  FakePop3Server server(PasswordRefused());
  UseServer(server);
  Steps steps;
  steps
      .Then(
          "the window", [&] { return WindowOpen() && starts.Count() == 0; },
          [&] { test::Click(window, kOnThePicture, MouseButton::right); })
      .Then(
          "the box over the open dialog", [] { return Boxes() == 1; },
          [&] {
            EXPECT_EQ(test::OpenMessageBoxes().at(0).text, "wrong password");
            test::PressMessageBoxOk();
          })
      .Then(
          "a second settings dialog",
          [] { return test::OpenDialogs().size() == 3 && TopDialogIs(IDD_SETTINGS); },
          [] { test::PressKey(TopDialog(), Key::escape); })
      .Then(
          "back to the first", [] { return test::OpenDialogs().size() == 2; },
          [&] {
            EXPECT_TRUE(TopDialogIs(IDD_SETTINGS));
            EXPECT_TRUE(TimerArmed());
            test::PressKey(TopDialog(), Key::escape);
          })
      .Then(
          "close", [] { return test::OpenDialogs().size() == 1; },
          [&] { test::PressKey(window, Key::escape); });
  EXPECT_EQ(RunMainWindow(steps), IDCANCEL);
}

struct CloseCase {
  const char* name;
  std::function<void(CWnd*)> close;
  int result;
};

void PrintTo(const CloseCase& c, std::ostream* os) {
  *os << c.name;
}

class MainWindowCloseTest : public MainWindowTest,
                            public ::testing::WithParamInterface<CloseCase> {};

TEST_P(MainWindowCloseTest, EndsTheModalRun) {
  FakePop3Server server(GoodConversation());
  UseServer(server);
  Steps steps;
  steps.Then(
      "the window", [&] { return WindowOpen(); }, [&] { GetParam().close(window); });
  EXPECT_EQ(RunMainWindow(steps), GetParam().result);
  EXPECT_FALSE(std::filesystem::exists(kSettingsFileName));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MainWindowCloseTest,
    ::testing::Values(
        CloseCase{"enter", [](CWnd* w) { test::PressKey(w, Key::enter); }, IDOK},
        CloseCase{"escape", [](CWnd* w) { test::PressKey(w, Key::escape); }, IDCANCEL},
        CloseCase{"closeBox", [](CWnd* w) { test::RequestClose(w); }, IDCANCEL},
        CloseCase{"systemMenuClose", [](CWnd* w) { test::ChooseSystemMenuEntry(w, SC_CLOSE); },
                  IDCANCEL}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

TEST_F(MainWindowTest, SystemMenuEndsWithTheAboutEntryWhichOpensTheAboutBox) {
  FakePop3Server server(GoodConversation());
  UseServer(server);
  Steps steps;
  steps
      .Then(
          "the window", [&] { return WindowOpen(); },
          [&] {
            CMenu* menu = window->GetSystemMenu(false);
            ASSERT_NE(menu, nullptr);
            const auto entries = menu->Entries();
            ASSERT_GE(entries.size(), 2u);
            EXPECT_EQ(entries[entries.size() - 2], "-");
            EXPECT_EQ(entries.back(), "Tovik のﾊﾞｰｼﾞｮﾝ情報(&A)...");
            test::ChooseSystemMenuEntry(window, IDM_ABOUTBOX);
          })
      .Then(
          "the About box", [] { return TopDialogIs(IDD_ABOUTBOX); },
          [] { test::PressKey(TopDialog(), Key::escape); })
      .Then(
          "the About box closed", [] { return test::OpenDialogs().size() == 1; },
          [&] { test::PressKey(window, Key::escape); });
  EXPECT_EQ(RunMainWindow(steps), IDCANCEL);
}

// The system's mailto handler is a program of the test's own that notes its arguments.
TEST_F(MainWindowTest, DoubleClickStartsTheMailProgramWithNoArguments) {
  const NotingMailProgram mailProgram(dir);
  ASSERT_EQ(mailProgram.error(), "");
  FakePop3Server server(GoodConversation());
  UseServer(server);
  Steps steps;
  steps
      .Then(
          "the window", [&] { return WindowOpen(); },
          [&] { test::DoubleClick(window, kOnThePicture); })
      .Then(
          "the mail program", [&] { return mailProgram.ArgumentCount().has_value(); },
          [&] {
            EXPECT_EQ(mailProgram.ArgumentCount(), 0);
            test::PressKey(window, Key::escape);
          });
  EXPECT_EQ(RunMainWindow(steps), IDCANCEL);
}

struct IconCase {
  int clientWidth, clientHeight, iconSize;
  Point origin;
};

void PrintTo(const IconCase& c, std::ostream* os) {
  *os << c.clientWidth << "x" << c.clientHeight << " icon " << c.iconSize;
}

class MinimizedIconTest : public ::testing::TestWithParam<IconCase> {};

TEST_P(MinimizedIconTest, CentresTruncatingTowardZero) {
  const IconCase& c = GetParam();
  const Point at =
      MinimizedIconOrigin(Rect{0, 0, c.clientWidth, c.clientHeight}, c.iconSize, c.iconSize);
  EXPECT_EQ(at.x, c.origin.x);
  EXPECT_EQ(at.y, c.origin.y);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MinimizedIconTest,
                         ::testing::Values(IconCase{36, 36, 32, {2, 2}},
                                           IconCase{20, 36, 32, {-5, 2}},  // -11 / 2
                                           IconCase{32, 33, 32, {0, 1}},
                                           IconCase{0, 0, 32, {-15, -15}}),
                         [](const ::testing::TestParamInfo<IconCase>& info) {
                           return "client" + std::to_string(info.param.clientWidth) + "x" +
                                  std::to_string(info.param.clientHeight);
                         });

}  // namespace
}  // namespace tovik::guitest
