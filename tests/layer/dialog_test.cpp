// Dialogs from templates: size and control positions in dialog units of the template's font,
// the controls' behaviour, the show message, placement, ownership and the keys that end a run.
#include <string>
#include <vector>

#include "res/dialog_template.h"
#include "res/resource.h"
#include "shell/platform/process.h"
#include "tests/layer/layer_test_support.h"

namespace tovik::testing_layer {
namespace {

// Dialog units to pixels with IPA P Gothic 9 pt, worked out here on their own: x from the
// average width of the Latin letters (rounded as the platform rounds), y from the height.
struct Units {
  int x;
  int y;
};
Units BaseUnitsOfDialogFont() {
  const test::FontMeasure font = test::MeasureFont("IPAPGothic", 9);
  return {(font.latinLettersWidth / 26 + 1) / 2, font.height};
}
int Scale(int units, int base, int per) {
  return (units * base + per / 2) / per;
}

TEST(DialogLayoutTest, SettingsDialogIsBuiltInDialogUnitsOfItsFont) {
  const DialogTemplate* t = FindDialogTemplate(IDD_SETTINGS);
  ASSERT_NE(t, nullptr);
  const Units base = BaseUnitsOfDialogFont();
  ProbeDlg dialog(IDD_SETTINGS);
  RunModal(dialog, [&](CDialog& open) {
    EXPECT_EQ(test::FontFamily(&open), "IPAPGothic");
    const Rect client = open.GetClientRect();
    EXPECT_EQ(client.Width(), Scale(t->cx, base.x, 4));
    EXPECT_EQ(client.Height(), Scale(t->cy, base.y, 8));
    for (const ControlTemplate& c : t->controls) {
      if (c.id == IDC_STATIC) continue;
      CWnd* control = open.GetDlgItem(c.id);
      ASSERT_NE(control, nullptr) << c.id;
      const Rect r = test::ControlRect(control);
      EXPECT_EQ(r.left, Scale(c.x, base.x, 4)) << c.id;
      EXPECT_EQ(r.top, Scale(c.y, base.y, 8)) << c.id;
      EXPECT_EQ(r.Width(), Scale(c.cx, base.x, 4)) << c.id;
      EXPECT_EQ(r.Height(), Scale(c.cy, base.y, 8)) << c.id;
    }
    EXPECT_EQ(test::FontFamily(open.GetDlgItem(IDC_SERVER)), "IPAPGothic");
    open.EndDialog(IDCANCEL);
  });
}

TEST(DialogLayoutTest, CaptionsAndCloseBoxFollowTheTemplates) {
  const struct {
    int templateId;
    const char* caption;
    bool closeBox;
  } cases[] = {
      {IDD_MAIN, "Tovik", true},
      {IDD_SETTINGS, "Tovikの設定", false},
      {IDD_ABOUTBOX, "Tovikのﾊﾞｰｼﾞｮﾝ情報", true},
  };
  for (const auto& c : cases) {
    ProbeDlg dialog(c.templateId);
    RunModal(dialog, [&](CDialog& open) {
      EXPECT_EQ(open.GetCaption(), c.caption);
      EXPECT_EQ(test::HasCloseButton(&open), c.closeBox) << c.caption;
      open.EndDialog(IDCANCEL);
    });
  }
}

class SettingsControlsTest : public ::testing::Test {
 protected:
  // Runs the settings template and hands the open dialog to check.
  void WithOpenSettings(const std::function<void(CDialog&)>& check) {
    ProbeDlg dialog(IDD_SETTINGS);
    RunModal(dialog, [&](CDialog& open) {
      check(open);
      open.EndDialog(IDCANCEL);
    });
  }
};

TEST_F(SettingsControlsTest, GetWindowTextGivesAtMost254BytesAndNeverASplitCharacter) {
  const std::string kana = "あ";  // three bytes
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"short", "pop.example.jp", "pop.example.jp"},
      {"exactly 254", std::string(254, 'a'), std::string(254, 'a')},
      {"255", std::string(255, 'b'), std::string(254, 'b')},
      {"far longer", std::string(1000, 'c'), std::string(254, 'c')},
      // 85 kana are 255 bytes: the last one would not fit whole
      {"three-byte characters",
       [&] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += kana;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 84; ++i) s += kana;
         return s;
       }()},
      {"a two-byte character across the bound", std::string(253, 'd') + "é", std::string(253, 'd')},
      {"empty", "", ""},
  };
  WithOpenSettings([&](CDialog& open) {
    CWnd* edit = open.GetDlgItem(IDC_SERVER);
    ASSERT_NE(edit, nullptr);
    for (const auto& c : cases) {
      edit->SetWindowText(c.text);
      EXPECT_EQ(edit->GetWindowText(), c.expected) << c.what;
    }
  });
}

TEST_F(SettingsControlsTest, EditsTakeMoreThan254BytesOfTyping) {
  WithOpenSettings([&](CDialog& open) {
    CWnd* edit = open.GetDlgItem(IDC_USER_ID);
    edit->SetWindowText("");
    ASSERT_TRUE(test::TypeText(edit, std::string(400, 'x')));
    EXPECT_EQ(test::DisplayedText(edit).size(), 400u);
    EXPECT_EQ(edit->GetWindowText(), std::string(254, 'x'));
  });
}

TEST_F(SettingsControlsTest, OnlyThePasswordEditIsMasked) {
  WithOpenSettings([&](CDialog& open) {
    for (int id : {IDC_SERVER, IDC_USER_ID, IDC_PASSWORD, IDC_INTERVAL}) {
      CWnd* edit = open.GetDlgItem(id);
      edit->SetWindowText("secret");
      EXPECT_EQ(edit->GetWindowText(), "secret") << id;
      const bool masked = id == IDC_PASSWORD;
      EXPECT_EQ(test::IsMasked(edit), masked) << id;
      EXPECT_EQ(test::DisplayedText(edit) == "secret", !masked) << id;
    }
  });
}

TEST_F(SettingsControlsTest, CheckBoxStateAndClick) {
  WithOpenSettings([&](CDialog& open) {
    CWnd* box = open.GetDlgItem(IDC_BARK);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->GetCheck(), 0);
    box->SetCheck(1);
    EXPECT_EQ(box->GetCheck(), 1);
    box->SetCheck(0);
    EXPECT_EQ(box->GetCheck(), 0);
    test::ClickControl(box);
    EXPECT_EQ(box->GetCheck(), 1);
  });
}

TEST_F(SettingsControlsTest, FocusStartsOnTheFirstTabStop) {
  WithOpenSettings([&](CDialog& open) { EXPECT_TRUE(test::HasFocus(open.GetDlgItem(IDOK))); });
}

TEST(ShowWindowTest, FirstComesBeforeTheDialogIsVisibleAndMoreCanBeSent) {
  ProbeDlg dialog(IDD_SETTINGS);
  std::vector<bool> visibleAtShow;
  std::vector<bool> flags;
  dialog.onShowWindow = [&](ProbeDlg& self, bool show) {
    flags.push_back(show);
    visibleAtShow.push_back(self.IsWindowVisible());
    self.Default();
  };
  RunModal(dialog, [&](CDialog& open) {
    Message again{Msg::ShowWindow, 0, 0};
    open.Dispatch(again);
    open.EndDialog(IDCANCEL);
  });
  ASSERT_EQ(visibleAtShow.size(), 2u);
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  EXPECT_FALSE(visibleAtShow[0]);
  EXPECT_TRUE(visibleAtShow[1]);
}

// The main window of these tests: made the application's main window for one test.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { AfxGetApp()->m_pMainWnd = &main; }
  void TearDown() override { AfxGetApp()->m_pMainWnd = nullptr; }

  ProbeDlg main{IDD_MAIN};
};

TEST_F(MainWindowTest, MainWindowIsCentredAndUnownedOthersAreOwnedAndDisableIt) {
  RunModal(main, [&](CDialog& open) {
    EXPECT_EQ(test::OwnerOf(&open), nullptr);
    const Rect area = test::AvailableScreenRect(&open);
    const Rect at = test::FrameRect(&open);
    EXPECT_LE(std::abs((at.left + at.right) - (area.left + area.right)), 2);
    EXPECT_LE(std::abs((at.top + at.bottom) - (area.top + area.bottom)), 2);
    EXPECT_TRUE(open.IsWindowEnabled());

    ProbeDlg settings(IDD_SETTINGS);
    RunModal(settings, [&](CDialog& inner) {
      EXPECT_EQ(test::OwnerOf(&inner), &open);
      EXPECT_FALSE(open.IsWindowEnabled());
      const Rect over = test::FrameRect(&inner);
      EXPECT_LE(std::abs((over.left + over.right) - (at.left + at.right)), 2);
      EXPECT_GE(over.top, area.top);
      inner.EndDialog(IDOK);
    });
    EXPECT_TRUE(open.IsWindowEnabled());
    open.EndDialog(IDCANCEL);
  });
}

TEST_F(MainWindowTest, MouseOverThePictureGoesToTheWindow) {
  std::vector<Point> rightDowns;
  std::vector<Point> doubleClicks;
  main.onRButtonDown = [&](ProbeDlg&, unsigned, Point at) { rightDowns.push_back(at); };
  main.onLButtonDblClk = [&](ProbeDlg&, unsigned, Point at) { doubleClicks.push_back(at); };
  RunModal(main, [&](CDialog& open) {
    test::Click(&open, {10, 12}, test::MouseButton::right);  // on the picture
    test::Click(&open, {20, 20}, test::MouseButton::left);   // a single click: nothing
    test::DoubleClick(&open, {5, 7});
    open.EndDialog(IDCANCEL);
  });
  ASSERT_EQ(rightDowns.size(), 1u);
  EXPECT_EQ(rightDowns[0].x, 10);
  EXPECT_EQ(rightDowns[0].y, 12);
  ASSERT_EQ(doubleClicks.size(), 1u);
  EXPECT_EQ(doubleClicks[0].x, 5);
  EXPECT_EQ(doubleClicks[0].y, 7);
}

TEST_F(MainWindowTest, TakesNoClickWhileABoxItOwnsIsOpen) {
  int rightDowns = 0;
  std::vector<bool> enabledInBox;
  main.onRButtonDown = [&](ProbeDlg&, unsigned, Point) { ++rightDowns; };
  RunModal(main, [&](CDialog& open) {
    test::When([] { return test::OpenMessageBoxes().size() == 1; },
               [&] {
                 enabledInBox.push_back(open.IsWindowEnabled());
                 test::Click(&open, {10, 10}, test::MouseButton::right);
                 test::PressKey(&open, test::Key::escape);
                 test::PressMessageBoxOk();
               },
               kWaitLimit, [] { test::PressMessageBoxOk(); });
    open.MessageBox("text", "error");
    EXPECT_EQ(rightDowns, 0);
    EXPECT_TRUE(open.IsWindowVisible()) << "Esc reached the disabled window";
    test::Click(&open, {10, 10}, test::MouseButton::right);
    EXPECT_EQ(rightDowns, 1);
    open.EndDialog(IDCANCEL);
  });
  EXPECT_EQ(enabledInBox, std::vector<bool>{false});
}

TEST(EndKeysTest, EnterEscAndCloseEndTheRun) {
  const struct {
    const char* what;
    int templateId;
    std::function<void(CDialog&)> act;
    int result;
  } cases[] = {
      {"Enter", IDD_SETTINGS, [](CDialog& d) { test::PressKey(&d, test::Key::enter); }, IDOK},
      {"Enter in an edit", IDD_SETTINGS,
       [](CDialog& d) { test::PressKey(d.GetDlgItem(IDC_INTERVAL), test::Key::enter); }, IDOK},
      {"Esc", IDD_SETTINGS, [](CDialog& d) { test::PressKey(&d, test::Key::escape); }, IDCANCEL},
      {"Esc in an edit", IDD_SETTINGS,
       [](CDialog& d) { test::PressKey(d.GetDlgItem(IDC_SERVER), test::Key::escape); }, IDCANCEL},
      {"OK button", IDD_SETTINGS, [](CDialog& d) { test::ClickControl(d.GetDlgItem(IDOK)); }, IDOK},
      {"Esc on the main window", IDD_MAIN,
       [](CDialog& d) { test::PressKey(&d, test::Key::escape); }, IDCANCEL},
      {"Enter on the main window", IDD_MAIN,
       [](CDialog& d) { test::PressKey(&d, test::Key::enter); }, IDOK},
      {"Alt+F4", IDD_MAIN, [](CDialog& d) { test::PressKey(&d, test::Key::f4, test::kAlt); },
       IDCANCEL},
      {"close box", IDD_ABOUTBOX, [](CDialog& d) { test::RequestClose(&d); }, IDCANCEL},
  };
  for (const auto& c : cases) {
    ProbeDlg dialog(c.templateId);
    EXPECT_EQ(RunModal(dialog, c.act), c.result) << c.what;
  }
}

TEST(EndKeysTest, CloseRequestBecomesScCloseFirst) {
  ProbeDlg dialog(IDD_MAIN);
  std::vector<unsigned> commands;
  dialog.onSysCommand = [&](ProbeDlg& self, unsigned command) {
    commands.push_back(command);
    self.Default();
  };
  EXPECT_EQ(RunModal(dialog, [](CDialog& d) { test::RequestClose(&d); }), IDCANCEL);
  EXPECT_EQ(commands, std::vector<unsigned>{SC_CLOSE});
}

TEST(DoModalTest, UnknownTemplateFailsAtOnce) {
  ProbeDlg dialog(4242);
  EXPECT_EQ(dialog.DoModal(), -1);
}

TEST(DoModalTest, EndDialogDuringInitialisationShowsNothing) {
  ProbeDlg dialog(IDD_SETTINGS);
  bool shown = false;
  dialog.onInit = [](ProbeDlg& self) {
    self.EndDialog(7);
    return true;
  };
  dialog.onShowWindow = [&](ProbeDlg&, bool) { shown = true; };
  EXPECT_EQ(dialog.DoModal(), 7);
  EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace tovik::testing_layer

namespace tovik::testing_layer {
namespace {

// The settings dialog ends the process from inside its modal run, with windows open and the
// toolkit still running: the exit status must be the one given, not a crash on the way out.
TEST(ExitInsideModalRunTest, EndsWithTheStatusGiven) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(
      {
        ProbeDlg main(IDD_MAIN);
        AfxGetApp()->m_pMainWnd = &main;
        RunModal(main, [](CDialog& open) {
          open.SetTimer(1, 10);
          ProbeDlg settings(IDD_SETTINGS);
          RunModal(settings, [](CDialog&) {
            test::After(10ms, [] { ExitProcess(1); });
            CWnd().MessageBox("can't open tovik.ini", "error");
          });
        });
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace tovik::testing_layer
