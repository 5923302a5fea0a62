// The system menu the layer gives windows with WS_SYSMENU: its entries, the ways to open it, and
// a choice arriving as Msg::SysCommand with default processing for the platform's own entries.
#include <algorithm>

#include "res/resource.h"
#include "tests/layer/layer_test_support.h"

namespace tovik::testing_layer {
namespace {

constexpr unsigned kAppended = 16;

TEST(SystemMenuTest, PlatformEntriesThenAppendedOnes) {
  ProbeDlg window(IDD_MAIN);
  // The platform's own entries: the close entry at least (the others differ by platform).
  std::vector<std::string> platform;
  window.onInit = [&](ProbeDlg& self) {
    CMenu* menu = self.GetSystemMenu(false);
    EXPECT_NE(menu, nullptr);
    if (menu == nullptr) return true;
    platform = menu->Entries();
    menu->AppendSeparator();
    menu->AppendString(kAppended, "Tovik のﾊﾞｰｼﾞｮﾝ情報(&A)...");
    EXPECT_EQ(self.GetSystemMenu(false), menu) << "the same menu each time";
    return true;
  };
  std::vector<std::string> entries;
  RunModal(window, [&](CDialog& open) {
    entries = open.GetSystemMenu(false)->Entries();
    open.EndDialog(IDOK);
  });
  // (an entry's text may carry its shortcut after a tab, as the platform shows it)
  EXPECT_TRUE(std::any_of(platform.begin(), platform.end(), [](const std::string& entry) {
    return entry.rfind("閉じる(&C)", 0) == 0;
  })) << "no close entry";
  std::vector<std::string> expected = platform;
  expected.push_back("-");
  expected.push_back("Tovik のﾊﾞｰｼﾞｮﾝ情報(&A)...");
  EXPECT_EQ(entries, expected);
}

TEST(SystemMenuTest, NoMenuWithoutWsSysMenu) {
  ProbeDlg dialog(IDD_SETTINGS);
  CMenu* menu = reinterpret_cast<CMenu*>(1);
  RunModal(dialog, [&](CDialog& open) {
    menu = open.GetSystemMenu(false);
    test::Click(&open, {5, 5}, test::MouseButton::middle);
    EXPECT_FALSE(test::IsSystemMenuOpen(&open));
    open.EndDialog(IDOK);
  });
  EXPECT_EQ(menu, nullptr);
}

TEST(SystemMenuTest, OpensFromTheKeyboardAndTheMiddleButton) {
  const struct {
    const char* what;
    std::function<void(CDialog&)> open;
  } cases[] = {
      {"Alt+Space", [](CDialog& d) { test::PressKey(&d, test::Key::space, test::kAlt); }},
      {"Menu key", [](CDialog& d) { test::PressKey(&d, test::Key::menu); }},
      {"Shift+F10", [](CDialog& d) { test::PressKey(&d, test::Key::f10, test::kShift); }},
      {"middle click",
       [](CDialog& d) {
         test::Click(&d, {8, 8}, test::MouseButton::middle);
       }},
  };
  for (const auto& c : cases) {
    ProbeDlg window(IDD_MAIN);
    bool opened = false;
    RunModal(window, [&](CDialog& d) {
      c.open(d);
      opened = test::IsSystemMenuOpen(&d);
      test::CloseSystemMenu(&d);
      d.EndDialog(IDOK);
    });
    EXPECT_TRUE(opened) << c.what;
  }
}

TEST(SystemMenuTest, ChoiceArrivesAsSysCommand) {
  ProbeDlg window(IDD_MAIN);
  std::vector<unsigned> commands;
  window.onInit = [](ProbeDlg& self) {
    self.GetSystemMenu(false)->AppendString(kAppended, "entry");
    return true;
  };
  window.onSysCommand = [&](ProbeDlg& self, unsigned command) {
    commands.push_back(command);
    if (command == kAppended) self.EndDialog(IDOK);
  };
  const int result = RunModal(window, [&](CDialog& open) {
    EXPECT_FALSE(test::ChooseSystemMenuEntry(&open, 99));
    EXPECT_TRUE(test::ChooseSystemMenuEntry(&open, kAppended));
  });
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(commands, std::vector<unsigned>{kAppended});
}

// A box over the window disables it: an open menu closes, and a choice made meanwhile is dropped.
TEST(SystemMenuTest, AWindowABoxDisablesTakesNoMenuChoice) {
  ProbeDlg window(IDD_MAIN);
  std::vector<unsigned> commands;
  window.onInit = [](ProbeDlg& self) {
    self.GetSystemMenu(false)->AppendString(kAppended, "entry");
    return true;
  };
  window.onSysCommand = [&](ProbeDlg&, unsigned command) { commands.push_back(command); };
  bool menuOpenBefore = false;
  bool menuOpenUnderBox = true;
  RunModal(window, [&](CDialog& open) {
    test::PressKey(&open, test::Key::menu);
    menuOpenBefore = test::IsSystemMenuOpen(&open);
    test::After(std::chrono::milliseconds(0), [&] {
      menuOpenUnderBox = test::IsSystemMenuOpen(&open);
      test::ChooseSystemMenuEntry(&open, kAppended);
      test::RunFor(std::chrono::milliseconds(50));
      test::PressMessageBoxOk();
    });
    open.MessageBox("text", "error");
    test::RunFor(std::chrono::milliseconds(50));
    open.EndDialog(IDOK);
  });
  EXPECT_TRUE(menuOpenBefore);
  EXPECT_FALSE(menuOpenUnderBox);
  EXPECT_TRUE(commands.empty());
}

TEST(SystemMenuTest, CloseEntryPassedOnClosesTheWindow) {
  ProbeDlg window(IDD_MAIN);
  std::vector<unsigned> commands;
  window.onSysCommand = [&](ProbeDlg& self, unsigned command) {
    commands.push_back(command);
    self.Default();
  };
  const int result =
      RunModal(window, [&](CDialog& open) { test::ChooseSystemMenuEntry(&open, SC_CLOSE); });
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(commands, std::vector<unsigned>{SC_CLOSE});
}

}  // namespace
}  // namespace tovik::testing_layer
