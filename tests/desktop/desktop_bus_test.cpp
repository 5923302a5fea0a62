// The notification and the tray icon as the desktop sees them: the main window runs checks
// against a scripted POP3 server while stand-ins for the notification service and the tray's
// watcher, on a session bus of the test's own, record what the program sends and act as the
// desktop would (a click on the notification, the tray's activation and menu).
#include <QDBusMessage>
#include <QDBusVariant>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "core/settings.h"
#include "res/resource.h"
#include "shell/desktop_state.h"
#include "shell/mail_watch_app.h"
#include "shell/mail_watch_dlg.h"
#include "shell/platform/notify.h"
#include "shell/platform/test_access.h"
#include "tests/desktop/bus_standins.h"
#include "tests/gui/gui_fixture.h"
#include "tests/gui/mail_program.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/seams.h"
#include "tests/support/test_env.h"

namespace tovik::guitest {
namespace {

using namespace tovik::bustest;
using namespace tovik::fakes;

PrivateBus* g_bus = nullptr;

constexpr char kMail[] = "+OK 1 120";
constexpr char kNoMail[] = "+OK 0 0";

CDialog* TopDialog() {
  const auto dialogs = test::OpenDialogs();
  return dialogs.empty() ? nullptr : dialogs.back();
}

bool TopDialogIs(int templateId) {
  const CDialog* top = TopDialog();
  return top != nullptr && top->TemplateId() == templateId && top->IsWindowVisible();
}

QString BusName() {
  return QDBusConnection::sessionBus().baseService();
}

// Opaque pixels near a colour (0xRRGGBB) in the largest picture of the item: the tray's
// pictures are reduced to a palette of their own.
int PixelsOf(const std::vector<ItemPixmap>& pixmaps, unsigned rgb) {
  const ItemPixmap* largest = nullptr;
  for (const ItemPixmap& p : pixmaps) {
    if (largest == nullptr || p.width > largest->width) largest = &p;
  }
  if (largest == nullptr) return 0;
  int count = 0;
  for (qsizetype i = 0; i + 3 < largest->argb.size(); i += 4) {
    const auto* px = reinterpret_cast<const unsigned char*>(largest->argb.constData() + i);
    bool near = px[0] == 0xFF;
    for (int c = 0; c < 3; ++c) {
      const int want = static_cast<int>((rgb >> (16 - 8 * c)) & 0xFF);
      near = near && std::abs(px[1 + c] - want) <= 24;
    }
    if (near) ++count;
  }
  return count;
}
constexpr unsigned kGotMailGlyph = 0xFC9551;
constexpr unsigned kNoMailGlyph = 0xFFD0B6;

class DesktopBusTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    ASSERT_NE(g_bus, nullptr);
    ASSERT_TRUE(g_bus->error().empty()) << g_bus->error();
    SetCheckPeriodFloorForTests(100);
    theSettings.server = "localhost:1110";
    theSettings.userId = "alice";
    theSettings.intervalMs = 300;
    theSettings.barkOnMail = 0;
  }

  void UseServer(FakePop3Server& server) {
    ASSERT_TRUE(server.ok()) << server.error();
    SetDefaultConnectionFactory(starts.Wrap(server.Factory(5s, 5s)));
  }

  // The checks' verdicts in order; after the last, its verdict again.
  static std::vector<FakeScript> Verdicts(std::initializer_list<const char*> stats) {
    std::vector<FakeScript> scripts;
    for (const char* stat : stats) scripts.push_back(GoodConversation(stat));
    return scripts;
  }

  int RunMainWindow(Steps& steps) {
    CMailWatchDlg mainWindow;
    window = &mainWindow;
    theApp.m_pMainWnd = &mainWindow;
    steps.Start();
    const int result = mainWindow.DoModal();
    theApp.m_pMainWnd = nullptr;
    window = nullptr;
    return result;
  }

  bool WindowOpen() const { return window != nullptr && window->IsWindowVisible(); }
  bool ChecksDone(std::size_t n) const { return starts.Count() >= n && !test::InNetworkWait(); }

  CMailWatchDlg* window = nullptr;
  CheckStarts starts;
};

TEST_F(DesktopBusTest, OneNotificationPerArrivalWithdrawnWhenTheMaildropEmpties) {
  StandInConnection conn(g_bus->address());
  StandInNotifications service(conn);
  ASSERT_TRUE(service.ok());
  // Barking off: the notification comes all the same.
  FakePop3Server server(Verdicts({kMail, kMail, kNoMail, kNoMail, kMail, kMail}));
  UseServer(server);
  std::size_t notifiesAfterTwo = 0, closesAfterTwo = 0;
  Steps steps;
  steps
      .Then(
          "two checks with mail", [&] { return ChecksDone(2); },
          [&] {
            notifiesAfterTwo = service.notifies.size();
            closesAfterTwo = service.closes.size();
          })
      .Then(
          "six checks", [&] { return ChecksDone(6) && service.notifies.size() >= 2; },
          [&] { test::PressKey(window, test::Key::escape); });
  EXPECT_EQ(RunMainWindow(steps), IDCANCEL);

  EXPECT_EQ(notifiesAfterTwo, 1u);
  EXPECT_EQ(closesAfterTwo, 0u);
  ASSERT_EQ(service.notifies.size(), 2u);
  for (const NotifyCall& call : service.notifies) {
    EXPECT_EQ(call.appName, "Tovik");
    EXPECT_EQ(call.appIcon, "org.tovik.Tovik");
    EXPECT_EQ(call.summary, QString::fromUtf8(kArrivalSummary));
    EXPECT_EQ(call.body, "alice@localhost");
    EXPECT_EQ(call.hints.value("desktop-entry").toString(), "org.tovik.Tovik");
    EXPECT_EQ(call.hints.value("category").toString(), "email.arrived");
    ASSERT_GE(call.actions.size(), 2);
    EXPECT_EQ(call.actions[0], "default");
    EXPECT_EQ(call.expireTimeout, -1);
    EXPECT_EQ(call.sender, BusName());
  }
  // The first empty maildrop withdraws the first, the second arrival takes its place.
  EXPECT_EQ(service.notifies[0].replacesId, 0u);
  EXPECT_EQ(service.closes, std::vector<uint>{1});
  EXPECT_EQ(service.notifies[1].replacesId, 1u);
}

TEST_F(DesktopBusTest, ThePasswordReachesNoNotification) {
  StandInConnection conn(g_bus->address());
  StandInNotifications service(conn);
  ASSERT_TRUE(service.ok());
  theSettings.password = "s3cret-pass";
  theSettings.userId = "bob<&>";  // a user ID is plain text, even to a service with markup
  FakePop3Server server(Verdicts({kMail}));
  UseServer(server);
  Steps steps;
  steps.Then(
      "the notification", [&] { return !service.notifies.empty(); },
      [&] { test::PressKey(window, test::Key::escape); });
  RunMainWindow(steps);
  ASSERT_EQ(service.notifies.size(), 1u);
  const NotifyCall& call = service.notifies[0];
  EXPECT_EQ(call.body, "bob<&>@localhost");
  for (const QString& text : {call.summary, call.body, call.appName}) {
    EXPECT_FALSE(text.contains("s3cret")) << text.toStdString();
  }
}

TEST_F(DesktopBusTest, TheDefaultActionStartsTheMailProgramOnlyForOurs) {
  NotingMailProgram mailer(dir);
  ASSERT_TRUE(mailer.error().empty()) << mailer.error();
  StandInConnection conn(g_bus->address());
  StandInNotifications service(conn);
  ASSERT_TRUE(service.ok());
  StandInConnection stranger(g_bus->address());
  FakePop3Server server(Verdicts({kMail}));
  UseServer(server);
  Steps steps;
  steps
      .Then(
          "the notification", [&] { return !service.notifies.empty(); },
          [&] {
            // Another client's signal, and another action of ours, start nothing.
            QDBusMessage fake = QDBusMessage::createSignal(
                "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
            fake << QVariant::fromValue(1u) << QStringLiteral("default");
            stranger.bus().send(fake);
            service.Invoke(1, "other");
            service.Invoke(2);
          })
      .Hold("nothing started", 500ms, [&] { return !mailer.ArgumentCount(); })
      .Then(
          "the click", [] { return true; }, [&] { service.Invoke(1); })
      .Then(
          "the mail program", [&] { return mailer.ArgumentCount().has_value(); },
          [&] { test::PressKey(window, test::Key::escape); });
  RunMainWindow(steps);
  EXPECT_EQ(mailer.ArgumentCount(), 0);
}

// No service, or one that never answers: the window goes on checking and nothing waits.
TEST_F(DesktopBusTest, NoNotificationServiceCostsNoWait) {
  for (const bool silentService : {false, true}) {
    SCOPED_TRACE(silentService ? "a service that never answers" : "no service");
    StandInConnection conn(g_bus->address());
    std::unique_ptr<StandInNotifications> service;
    if (silentService) {
      service = std::make_unique<StandInNotifications>(conn, true);
      ASSERT_TRUE(service->ok());
    }
    starts = CheckStarts();
    FakePop3Server server(Verdicts({kMail, kNoMail, kMail, kNoMail}));
    UseServer(server);
    Clock::duration longest{};
    Steps steps;
    steps
        .Then(
            "the window", [&] { return WindowOpen(); },
            [&] {
              for (int i = 0; i < 3; ++i) {
                const auto before = Clock::now();
                ShowMailNotification(kArrivalSummary, "x@y");
                WithdrawMailNotification();
                longest = std::max(longest, Clock::now() - before);
              }
            })
        .Then(
            "four checks", [&] { return ChecksDone(4); },
            [&] {
              EXPECT_TRUE(test::OpenMessageBoxes().empty());
              test::PressKey(window, test::Key::escape);
            },
            10s);
    EXPECT_EQ(RunMainWindow(steps), IDCANCEL);
    // A call that waited for its answer would take the bus's 25 s.
    EXPECT_LT(longest, 200ms) << Seconds(longest);
    if (service) {
      EXPECT_GE(service->notifies.size(), 2u);
    }
  }
}

TEST_F(DesktopBusTest, TheTrayItemRegistersAndItsIconFollowsTheVerdicts) {
  StandInConnection conn(g_bus->address());
  StandInWatcher watcher(conn);
  ASSERT_TRUE(watcher.ok());
  FakePop3Server server(Verdicts({kNoMail, kMail, kMail, kNoMail}));
  UseServer(server);
  // Each state is read between its check and the next: a second apart.
  theSettings.intervalMs = 1000;
  auto between = [&](std::size_t n) { return starts.Count() == n && !test::InNetworkWait(); };
  std::optional<QVariantMap> before, noMail, mail, empty;
  int iconsAtMail = 0;
  Steps steps;
  steps
      .Then(
          "the registration", [&] { return !watcher.registrations.empty(); },
          [&] { before = ItemProperties(conn.bus(), watcher.registrations[0].service); })
      .Then(
          "the first check", [&] { return between(1); },
          [&] { noMail = ItemProperties(conn.bus(), watcher.registrations[0].service); })
      .Then(
          "the mail", [&] { return between(2); },
          [&] {
            mail = ItemProperties(conn.bus(), watcher.registrations[0].service);
            iconsAtMail = watcher.newIcons;
          })
      .Then(
          "empty again", [&] { return between(4); },
          [&] {
            empty = ItemProperties(conn.bus(), watcher.registrations[0].service);
            test::PressKey(window, test::Key::escape);
          });
  RunMainWindow(steps);

  ASSERT_EQ(watcher.registrations.size(), 1u);
  EXPECT_EQ(watcher.registrations[0].service, BusName());
  EXPECT_EQ(watcher.registrations[0].sender, BusName());
  ASSERT_TRUE(before && noMail && mail && empty);
  EXPECT_EQ((*before)["Title"].toString(), "Tovik");
  EXPECT_EQ((*before)["Status"].toString(), "Active");
  EXPECT_EQ((*before)["ItemIsMenu"].toBool(), false);

  // Every size a tray asks for, each complete.
  const auto pixmaps = ItemPixmaps((*before)["IconPixmap"]);
  std::vector<int> sides;
  for (const ItemPixmap& p : pixmaps) {
    EXPECT_EQ(p.width, p.height);
    EXPECT_EQ(p.argb.size(), p.width * p.height * 4);
    sides.push_back(p.width);
  }
  for (int side : {16, 22, 24, 32, 48}) {
    EXPECT_NE(std::find(sides.begin(), sides.end(), side), sides.end()) << side;
  }

  const struct {
    const char* what;
    const QVariantMap& properties;
    bool gotMail;
    const char* tooltip;
  } kStates[] = {{"before the first check", *before, false, "まだ確認していません"},
                 {"no mail", *noMail, false, "メールはありません"},
                 {"mail", *mail, true, "メールがあります"},
                 {"empty again", *empty, false, "メールはありません"}};
  for (const auto& state : kStates) {
    SCOPED_TRACE(state.what);
    const auto shown = ItemPixmaps(state.properties["IconPixmap"]);
    EXPECT_GT(PixelsOf(shown, state.gotMail ? kGotMailGlyph : kNoMailGlyph), 10);
    EXPECT_EQ(PixelsOf(shown, state.gotMail ? kNoMailGlyph : kGotMailGlyph), 0);
    const auto [title, text] = ItemToolTip(state.properties["ToolTip"]);
    EXPECT_EQ(title, "Tovik");
    EXPECT_EQ(text, QString::fromUtf8(state.tooltip));
  }
  EXPECT_GE(iconsAtMail, 2);  // the no-mail verdict and the arrival each announced it
  EXPECT_GE(watcher.newToolTips, 2);
}

TEST_F(DesktopBusTest, ATrayThatStartsLaterGetsTheItem) {
  StandInConnection conn(g_bus->address());
  std::unique_ptr<StandInWatcher> watcher;
  FakePop3Server server(Verdicts({kNoMail}));
  UseServer(server);
  Steps steps;
  steps
      .Then(
          "the window without a tray", [&] { return ChecksDone(1); },
          [&] {
            watcher = std::make_unique<StandInWatcher>(conn);
            EXPECT_TRUE(watcher->ok());
          })
      .Then(
          "the registration", [&] { return !watcher->registrations.empty(); },
          [&] { test::PressKey(window, test::Key::escape); });
  RunMainWindow(steps);
  ASSERT_TRUE(watcher);
  ASSERT_EQ(watcher->registrations.size(), 1u);
  EXPECT_EQ(watcher->registrations[0].service, BusName());
}

TEST_F(DesktopBusTest, ActivationRaisesTheMinimisedWindow) {
  StandInConnection conn(g_bus->address());
  StandInWatcher watcher(conn);
  ASSERT_TRUE(watcher.ok());
  FakePop3Server server(Verdicts({kNoMail}));
  UseServer(server);
  std::optional<QDBusMessage> reply;
  Steps steps;
  steps
      .Then(
          "the registration", [&] { return !watcher.registrations.empty() && WindowOpen(); },
          [&] {
            Message minimise(Msg::SysCommand, SC_MINIMIZE);
            window->Dispatch(minimise);
          })
      .Then(
          "minimised", [&] { return window->IsIconic(); },
          [&] {
            QDBusMessage call = QDBusMessage::createMethodCall(
                watcher.registrations[0].service, "/StatusNotifierItem",
                "org.kde.StatusNotifierItem", "Activate");
            call << 10 << 10;
            reply = CallAndWait(conn.bus(), call);
          })
      .Then(
          "raised", [&] { return !window->IsIconic() && window->IsWindowVisible(); },
          [&] { test::PressKey(window, test::Key::escape); });
  RunMainWindow(steps);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type(), QDBusMessage::ReplyMessage);
}

TEST_F(DesktopBusTest, TheMenuEntriesDoWhatTheySay) {
  StandInConnection conn(g_bus->address());
  StandInWatcher watcher(conn);
  ASSERT_TRUE(watcher.ok());
  FakePop3Server server(Verdicts({kNoMail}));
  UseServer(server);
  std::optional<std::vector<MenuEntry>> entries;
  QString menuPath;
  auto click = [&](int id) {
    QDBusMessage call = QDBusMessage::createMethodCall(watcher.registrations[0].service, menuPath,
                                                       "com.canonical.dbusmenu", "Event");
    call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    const auto reply = CallAndWait(conn.bus(), call);
    EXPECT_TRUE(reply && reply->type() == QDBusMessage::ReplyMessage);
  };
  auto idOf = [&](const char* label) {
    for (const MenuEntry& e : *entries) {
      if (e.properties.value("label").toString() == QString::fromUtf8(label)) return e.id;
    }
    ADD_FAILURE() << "no entry " << label;
    return -1;
  };
  Steps steps;
  steps
      .Then(
          "the registration", [&] { return !watcher.registrations.empty() && WindowOpen(); },
          [&] {
            const auto properties = ItemProperties(conn.bus(), watcher.registrations[0].service);
            ASSERT_TRUE(properties);
            menuPath = qvariant_cast<QDBusObjectPath>((*properties)["Menu"]).path();
            entries = MenuEntries(conn.bus(), watcher.registrations[0].service, menuPath);
            ASSERT_TRUE(entries);
            ASSERT_EQ(entries->size(), 4u);
            EXPECT_EQ((*entries)[2].properties.value("type").toString(), "separator");
            click(idOf("設定(_S)..."));
          })
      .Then(
          "the settings dialog", [] { return TopDialogIs(IDD_SETTINGS); },
          [&] {
            // The main window takes no command while a dialog of its own is open.
            click(idOf("終了(_X)"));
          })
      .Hold("still open", 300ms, [] { return TopDialogIs(IDD_SETTINGS); })
      .Then(
          "", [] { return true; }, [] { test::PressKey(TopDialog(), test::Key::escape); })
      .Then(
          "the settings closed", [&] { return TopDialog() == window; },
          [&] {
            const auto about = LoadResourceString(IDS_ABOUTBOX);
            ASSERT_TRUE(about);
            QString label = QString::fromStdString(*about).replace("&", "_");
            for (const MenuEntry& e : *entries) {
              if (e.properties.value("label").toString() == label) click(e.id);
            }
          })
      .Then(
          "the About box", [] { return TopDialogIs(IDD_ABOUTBOX); },
          [] { test::PressKey(TopDialog(), test::Key::escape); })
      .Then(
          "the About box closed", [&] { return TopDialog() == window; },
          [&] { click(idOf("終了(_X)")); });
  EXPECT_EQ(RunMainWindow(steps), IDCANCEL);
}

}  // namespace
}  // namespace tovik::guitest

int main(int argc, char** argv) {
  tovik::test::PrepareTestDisplay();
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // The bus is the process's before anything asks for one.
  tovik::bustest::PrivateBus bus;
  tovik::guitest::g_bus = &bus;
  tovik::test::SetEnv("DBUS_SESSION_BUS_ADDRESS", bus.address());
  const int status = RUN_ALL_TESTS();
  tovik::guitest::g_bus = nullptr;
  return status;
}
