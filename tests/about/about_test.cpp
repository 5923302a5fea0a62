// The About box: which system commands open it, the entry it appends to the system menu, and the
// box itself opened from its template. Real windows of the backend (on Qt, its offscreen platform).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "res/resource.h"
#include "shell/about_dlg.h"
#include "shell/platform/framework.h"
#include "shell/platform/test_access.h"
#include "tests/support/seams.h"

namespace tovik {
namespace {

constexpr const char* kEntryText = "Tovik のﾊﾞｰｼﾞｮﾝ情報(&A)...";
// Bounds of the waits for a modal run: how often to look for the dialog, and when to give up
// and end it so that the test fails instead of hanging.
constexpr int kLookIntervalMs = 10;
constexpr int kLooksBeforeGivingUp = 1000;

// Runs dialog modally; once it is the top modal dialog, hands it to whileOpen, which must end
// the run. A run that whileOpen does not end, or a dialog that never shows, is ended here.
int RunModal(CDialog& dialog, const std::function<void(CDialog&)>& whileOpen) {
  // The looks outlive this call when the run ends first: they share `ended`, not the stack.
  const auto limit = std::chrono::milliseconds(kLookIntervalMs * kLooksBeforeGivingUp);
  auto ended = std::make_shared<bool>(false);
  CDialog* open = &dialog;
  test::When([=] { return *ended || (CDialog::TopModal() == open && open->IsWindowVisible()); },
             [=] {
               if (*ended) return;
               whileOpen(*open);
               test::When([=] { return *ended; }, [] {}, limit,
                          [=] {
                            ADD_FAILURE() << "the modal run did not end";
                            open->EndDialog(IDCANCEL);
                          });
             },
             limit,
             [=] {
               ADD_FAILURE() << "the dialog never came up";
               open->EndDialog(IDCANCEL);
             });
  const int result = dialog.DoModal();
  *ended = true;
  return result;
}

TEST(AboutCommandTest, LowFourBitsAndBitsAbove15AreIgnored) {
  const struct {
    unsigned value;
    bool opensAbout;
  } cases[] = {
      {15, false},       {16, true},         {17, true},           {24, true},
      {31, true},        {32, false},        {0, false},           {0x10010, true},
      {0x1001F, true},   {0xFFFF0010, true}, {0x1000F, false},     {0x10020, false},
      {SC_CLOSE, false}, {SC_MOVE, false},   {SC_MINIMIZE, false}, {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAboutCommand(c.value), c.opensAbout) << std::hex << "0x" << c.value;
  }
}

// A window built from a template that appends the About entry while it initialises, as the main
// window does, notes its system menu before and after, and ends on any system command.
class MenuProbeDlg : public CDialog {
  TOVIK_DECLARE_MESSAGE_MAP()

 public:
  explicit MenuProbeDlg(int templateId) : CDialog(templateId) {}
  bool OnInitDialog() override {
    const bool result = CDialog::OnInitDialog();
    CMenu* menu = GetSystemMenu(false);
    hasMenu = menu != nullptr;
    if (menu != nullptr) before = menu->Entries();
    AppendAboutEntry(*this);
    if (menu != nullptr) after = menu->Entries();
    return result;
  }
  void OnSysCommand(unsigned commandValue, std::intptr_t) {
    chosen.push_back(commandValue);
    EndDialog(IDOK);
  }

  bool hasMenu = false;
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::vector<unsigned> chosen;
};

const MessageMap& MenuProbeDlg::ThisMessageMap() {
  static const MessageMap map{&CDialog::ThisMessageMap(),
                              {OnWmSysCommand(&MenuProbeDlg::OnSysCommand)}};
  return map;
}
const MessageMap& MenuProbeDlg::GetMessageMap() const {
  return ThisMessageMap();
}

class AboutEntryTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearResourceStringOverrides(); }

  // Opens window and chooses the About entry from its system menu; whether it had one.
  static bool OpenAndChooseAbout(MenuProbeDlg& window) {
    bool found = false;
    RunModal(window, [&](CDialog& open) {
      found = test::ChooseSystemMenuEntry(&open, IDM_ABOUTBOX);
      if (!found) open.EndDialog(IDCANCEL);
    });
    return found;
  }
};

TEST_F(AboutEntryTest, SeparatorAndEntryEndTheSystemMenu) {
  MenuProbeDlg window(IDD_MAIN);
  EXPECT_TRUE(OpenAndChooseAbout(window));
  ASSERT_TRUE(window.hasMenu);
  EXPECT_FALSE(window.before.empty()) << "the platform's own entries come first";
  std::vector<std::string> expected = window.before;
  expected.push_back("-");
  expected.push_back(kEntryText);
  EXPECT_EQ(window.after, expected);
  EXPECT_EQ(window.chosen, std::vector<unsigned>{IDM_ABOUTBOX});
}

TEST_F(AboutEntryTest, NoTextNoEntry) {
  const struct {
    const char* what;
    std::optional<std::string> text;
  } cases[] = {
      {"absent", std::nullopt},
      {"empty", std::string()},
  };
  for (const auto& c : cases) {
    OverrideResourceString(IDS_ABOUTBOX, c.text);
    MenuProbeDlg window(IDD_MAIN);
    EXPECT_FALSE(OpenAndChooseAbout(window)) << c.what;
    ASSERT_TRUE(window.hasMenu) << c.what;
    EXPECT_EQ(window.after, window.before) << c.what;
  }
}

TEST_F(AboutEntryTest, WindowWithoutSystemMenuGetsNothing) {
  MenuProbeDlg window(IDD_SETTINGS);
  EXPECT_FALSE(OpenAndChooseAbout(window));
  EXPECT_FALSE(window.hasMenu);
}

TEST(AboutBoxTest, ShowsNameVersionIconAndOk) {
  CAboutDlg about;
  std::string caption;
  std::vector<std::string> texts;
  int icons = 0;
  std::vector<std::string> buttons;
  bool okIsDefault = false;
  const int result = RunModal(about, [&](CDialog& open) {
    caption = open.GetCaption();
    std::vector<test::ShownControl> pushButtons;
    for (const test::ShownControl& control : test::ShownControls(&open)) {
      if (control.kind == ControlKind::pushButton) {
        pushButtons.push_back(control);
        buttons.push_back(control.text);
      } else if (control.kind != ControlKind::edit && control.kind != ControlKind::checkBox) {
        if (control.showsPicture) {
          ++icons;
        } else if (!control.text.empty()) {
          texts.push_back(control.text);
        }
      }
    }
    if (pushButtons.size() != 1) {
      open.EndDialog(IDCANCEL);
      return;
    }
    okIsDefault = pushButtons[0].isDefault;
    if (!test::ClickControl(open.GetDlgItem(IDOK))) open.EndDialog(IDCANCEL);
  });

  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(caption, "Tovikのﾊﾞｰｼﾞｮﾝ情報");
  EXPECT_EQ(icons, 1);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Tovik version 1.0");
  EXPECT_EQ(buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(okIsDefault);
}

TEST(AboutBoxTest, EnterEscAltF4AndCloseBoxEndTheRun) {
  const struct {
    const char* what;
    std::function<bool(CDialog&)> close;
    int result;
  } cases[] = {
      {"Enter", [](CDialog& open) { return test::PressKey(&open, test::Key::enter); }, IDOK},
      {"Esc", [](CDialog& open) { return test::PressKey(&open, test::Key::escape); }, IDCANCEL},
      {"Alt+F4", [](CDialog& open) { return test::PressKey(&open, test::Key::f4, test::kAlt); },
       IDCANCEL},
      {"close box", [](CDialog& open) { return test::RequestClose(&open); }, IDCANCEL},
  };
  for (const auto& c : cases) {
    CAboutDlg about;
    const int result = RunModal(about, [&](CDialog& open) {
      if (!c.close(open)) open.EndDialog(-1);
    });
    EXPECT_EQ(result, c.result) << c.what;
  }
}

// The framework's application object, which the program defines as theApp.
CWinApp testApp("tovik");

}  // namespace
}  // namespace tovik

int main(int argc, char** argv) {
  tovik::test::PrepareTestDisplay();
  ::testing::InitGoogleTest(&argc, argv);
  tovik::test::StartFramework();
  return RUN_ALL_TESTS();
}
