// Message boxes, the dispatch boundary's handling of errors raised by handlers, and F1 help.
#include <stdexcept>

#include "core/connection.h"
#include "res/resource.h"
#include "tests/layer/layer_test_support.h"
#include "tests/support/seams.h"

namespace tovik::testing_layer {
namespace {

// Runs fn, which opens a box, and hands the box's description to the test once it is open.
std::vector<test::MessageBoxInfo> BoxesWhileOpen(const std::function<void()>& fn) {
  std::vector<test::MessageBoxInfo> seen;
  test::When([] { return !test::OpenMessageBoxes().empty(); },
             [&] {
               seen = test::OpenMessageBoxes();
               test::PressMessageBoxOk();
             },
             kWaitLimit);
  fn();
  return seen;
}

TEST(MessageBoxTest, OneOkButtonCaptionTextAndNoIcon) {
  ProbeDlg window(IDD_MAIN);
  RunModal(window, [&](CDialog& open) {
    int result = 0;
    const auto boxes = BoxesWhileOpen([&] { result = open.MessageBox("no responce 1", "error"); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "error");
    EXPECT_EQ(boxes[0].text, "no responce 1");
    EXPECT_EQ(boxes[0].buttons, std::vector<std::string>{"OK"});
    EXPECT_FALSE(boxes[0].hasIcon);
    EXPECT_FALSE(boxes[0].hasWindowIcon);
    EXPECT_TRUE(boxes[0].visible);
    EXPECT_EQ(boxes[0].owner, &open);
    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(test::OpenMessageBoxes().empty());
    open.EndDialog(IDOK);
  });
}

TEST(MessageBoxTest, TextIsShownAsItIsNotAsMarkup) {
  const auto boxes = BoxesWhileOpen([] {
    CWnd nowhere;
    nowhere.MessageBox("<b>a</b> & <i>b</i>", "error");
  });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "<b>a</b> & <i>b</i>");
  EXPECT_EQ(boxes[0].owner, nullptr);
}

TEST(MessageBoxTest, BoxOfAControlIsOwnedByItsDialog) {
  ProbeDlg dialog(IDD_SETTINGS);
  RunModal(dialog, [&](CDialog& open) {
    const auto boxes = BoxesWhileOpen([&] { open.GetDlgItem(IDC_SERVER)->MessageBox("x", "y"); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].owner, &open);
    open.EndDialog(IDOK);
  });
}

TEST(MessageBoxTest, AfxMessageBoxHasTheApplicationNameAsCaption) {
  OverrideResourceString(IDP_SOCKETS_INIT_FAILED, "Windows ｿｹｯﾄの初期化に失敗しました。");
  const auto boxes = BoxesWhileOpen([] { AfxMessageBox(IDP_SOCKETS_INIT_FAILED, MB_OK); });
  ClearResourceStringOverrides();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "layer_test");
  EXPECT_EQ(boxes[0].text, "Windows ｿｹｯﾄの初期化に失敗しました。");
  EXPECT_EQ(boxes[0].buttons, std::vector<std::string>{"OK"});
}

TEST(MessageBoxTest, EscAndEnterCloseTheBox) {
  for (test::Key key : {test::Key::escape, test::Key::enter}) {
    bool pressed = false;
    test::When([] { return !test::OpenMessageBoxes().empty(); },
               [&] {
                 // The box is no CWnd: press the key on the focused widget of the box.
                 pressed = test::PressKeyOnTopMessageBox(key);
               },
               kWaitLimit, [] { test::PressMessageBoxOk(); });
    CWnd nowhere;
    EXPECT_EQ(nowhere.MessageBox("text", "caption"), IDOK);
    EXPECT_TRUE(pressed);
  }
}

TEST(DispatchBoundaryTest, ErrorOfAHandlerIsReportedAndTheProgramGoesOn) {
  const struct {
    const char* what;
    std::function<void()> raise;
    std::string detail;
  } cases[] = {
      {"connection error", [] { throw ConnectionError("connection reset"); }, "connection reset"},
      {"other error", [] { throw std::logic_error("bad state"); }, "bad state"},
  };
  for (const auto& c : cases) {
    ProbeDlg window(IDD_MAIN);
    AfxGetApp()->m_pMainWnd = &window;
    int ticks = 0;
    std::vector<test::MessageBoxInfo> reported;
    window.onTimer = [&](ProbeDlg&, unsigned) {
      ++ticks;
      if (ticks == 1) c.raise();
    };
    RunModal(window, [&](CDialog& open) {
      test::When([] { return !test::OpenMessageBoxes().empty(); },
                 [&] {
                   reported = test::OpenMessageBoxes();
                   test::PressMessageBoxOk();
                 },
                 kWaitLimit);
      open.SetTimer(1, 30);
      // The next tick still comes: the error ended only its own handler.
      EXPECT_TRUE(test::RunUntil([&] { return ticks >= 2 && reported.size() == 1; }, kWaitLimit))
          << c.what;
      open.KillTimer(1);
      open.EndDialog(IDOK);
    });
    AfxGetApp()->m_pMainWnd = nullptr;
    ASSERT_EQ(reported.size(), 1u) << c.what;
    EXPECT_EQ(reported[0].caption, "layer_test") << c.what;
    EXPECT_NE(reported[0].text.find(c.detail), std::string::npos) << reported[0].text;
    EXPECT_EQ(reported[0].owner, &window) << c.what;
    EXPECT_EQ(reported[0].buttons, std::vector<std::string>{"OK"});
  }
}

TEST(HelpTest, F1ShowsHowToUseTheProgram) {
  ProbeDlg window(IDD_MAIN);
  std::vector<test::MessageBoxInfo> boxes;
  RunModal(window, [&](CDialog& open) {
    boxes = BoxesWhileOpen([&] { test::PressKey(&open, test::Key::f1); });
    open.EndDialog(IDOK);
  });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "layer_test");
  for (const char* part : {"右クリック", "ダブルクリック", "メニューキー", "Shift+F10", "Esc"}) {
    EXPECT_NE(boxes[0].text.find(part), std::string::npos) << part;
  }
  // Window managers keep Alt+Space for their own menu: not named as a way to ours.
  EXPECT_EQ(boxes[0].text.find("Alt+Space"), std::string::npos);
}

}  // namespace
}  // namespace tovik::testing_layer
