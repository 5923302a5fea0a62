// The dialog templates hold every property and control of the program's windows, in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "res/dialog_template.h"
#include "res/resource.h"
#include "shell/platform/framework.h"

namespace tovik {
namespace {

using K = ControlKind;

struct Dialog {
  const char* name;
  int id;
  bool extended;
  std::uint32_t style, exStyle;
  int cx, cy;
  std::string caption;
  std::vector<ControlTemplate> controls;
};

constexpr std::uint32_t kChild = WS_CHILD | WS_VISIBLE;
constexpr std::uint32_t kLabel = kChild | WS_GROUP | SS_LEFT;
constexpr std::uint32_t kEdit = kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

const Dialog kDialogs[] = {
    {"main",
     IDD_MAIN,
     true,
     WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
     WS_EX_APPWINDOW,
     31,
     37,
     "Tovik",
     {{K::staticBitmap, 1000, "", IDB_NOMAIL, kChild | SS_BITMAP, 0, 0, 20, 20}}},
    {"settings",
     IDD_SETTINGS,
     false,
     WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT,
     WS_EX_NONE,
     171,
     91,
     "Tovikの設定",
     {{K::pushButton, 1, "OK", 0, kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, 124, 72, 40, 12},
      {K::staticText, 1004, "POP3サーバ", 0, kLabel, 4, 8, 40, 12},
      {K::staticText, 1005, "USER ID", 0, kLabel, 4, 24, 40, 12},
      {K::staticText, 1006, "PASSWORD", 0, kLabel, 4, 40, 40, 12},
      {K::staticText, 1007, "接続間隔(分)", 0, kLabel, 4, 56, 40, 12},
      {K::edit, 1008, "", 0, kEdit, 48, 4, 116, 12},
      {K::edit, 1009, "", 0, kEdit, 48, 20, 116, 12},
      {K::edit, 1010, "", 0, kEdit | ES_PASSWORD, 48, 36, 116, 12},
      {K::edit, 1011, "", 0, kEdit, 48, 52, 116, 12},
      {K::checkBox, 1012, "Check1", 0, kChild | WS_TABSTOP | BS_AUTOCHECKBOX, 4, 72, 8, 12},
      {K::staticText, -1, "メール着信したら吠える", 0, kLabel, 16, 72, 72, 12}}},
    {"about",
     IDD_ABOUTBOX,
     false,
     WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
     WS_EX_NONE,
     235,
     55,
     "Tovikのﾊﾞｰｼﾞｮﾝ情報",
     // The third control's text is checked apart: any one line will do.
     {{K::staticIcon, -1, "", IDR_MAINFRAME, kChild | SS_ICON, 11, 17, 20, 20},
      {K::staticText, -1, "Tovik version 1.0", 0, kLabel | SS_NOPREFIX, 40, 10, 119, 8},
      {K::staticText, -1, "", 0, kLabel, 40, 25, 119, 8},
      {K::pushButton, 1, "OK", 0, kChild | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 178, 7, 50,
       14}}},
};

// Test names and failure messages show the case by name.
void PrintTo(const Dialog& c, std::ostream* os) {
  *os << c.name;
}

class DialogTemplates : public testing::TestWithParam<Dialog> {};

TEST_P(DialogTemplates, HoldTheWindowsPropertiesAndControlsInOrder) {
  const Dialog& want = GetParam();
  const DialogTemplate* got = FindDialogTemplate(want.id);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id, want.id);
  EXPECT_EQ(got->extended, want.extended);
  EXPECT_EQ(got->style, want.style);
  EXPECT_EQ(got->exStyle, want.exStyle);
  EXPECT_EQ(got->x, 0);
  EXPECT_EQ(got->y, 0);
  EXPECT_EQ(got->cx, want.cx);
  EXPECT_EQ(got->cy, want.cy);
  EXPECT_EQ(got->caption, want.caption);
  EXPECT_EQ(got->fontName, "ＭＳ Ｐゴシック");
  EXPECT_EQ(got->pointSize, 9);
  ASSERT_EQ(got->controls.size(), want.controls.size());
  for (std::size_t i = 0; i < want.controls.size(); ++i) {
    const ControlTemplate& g = got->controls[i];
    const ControlTemplate& w = want.controls[i];
    SCOPED_TRACE("control " + std::to_string(i + 1));
    EXPECT_EQ(g.kind, w.kind);
    EXPECT_EQ(g.id, w.id);
    if (want.id != IDD_ABOUTBOX || i != 2) {
      EXPECT_EQ(g.text, w.text);
    }
    EXPECT_EQ(g.imageId, w.imageId);
    EXPECT_EQ(g.style, w.style);
    EXPECT_EQ(g.x, w.x);
    EXPECT_EQ(g.y, w.y);
    EXPECT_EQ(g.cx, w.cx);
    EXPECT_EQ(g.cy, w.cy);
  }
}

INSTANTIATE_TEST_SUITE_P(Resources, DialogTemplates, testing::ValuesIn(kDialogs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DialogTemplates, AboutNoticeIsOneNonEmptyLine) {
  const DialogTemplate* about = FindDialogTemplate(IDD_ABOUTBOX);
  ASSERT_NE(about, nullptr);
  ASSERT_GE(about->controls.size(), 3u);
  std::string_view notice = about->controls[2].text;
  EXPECT_FALSE(notice.empty());
  EXPECT_EQ(notice.find_first_of("\r\n"), std::string_view::npos);
}

TEST(DialogTemplates, NoneForOtherNumbers) {
  for (int id : {0, 101, IDR_MAINFRAME, IDB_NOMAIL}) EXPECT_EQ(FindDialogTemplate(id), nullptr);
}

}  // namespace
}  // namespace tovik
