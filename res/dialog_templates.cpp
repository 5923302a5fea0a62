// The dialog templates of the program's three windows.
#include "res/dialog_template.h"
#include "res/resource.h"

namespace tovik {

namespace {

constexpr std::string_view kDialogFont = "ＭＳ Ｐゴシック";
constexpr int kDialogPointSize = 9;

constexpr std::uint32_t kLabel = WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT;
constexpr std::uint32_t kEdit = WS_CHILD | WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;

constexpr ControlTemplate kMainControls[] = {
    {ControlKind::staticBitmap, IDC_STATUS_PICTURE, "", IDB_NOMAIL,
     WS_CHILD | WS_VISIBLE | SS_BITMAP, 0, 0, 20, 20},
};

// The labels carry numbers of their own that nothing addresses.
constexpr ControlTemplate kSettingsControls[] = {
    {ControlKind::pushButton, IDOK, "OK", 0, WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
     124, 72, 40, 12},
    {ControlKind::staticText, 1004, "POP3サーバ", 0, kLabel, 4, 8, 40, 12},
    {ControlKind::staticText, 1005, "USER ID", 0, kLabel, 4, 24, 40, 12},
    {ControlKind::staticText, 1006, "PASSWORD", 0, kLabel, 4, 40, 40, 12},
    {ControlKind::staticText, 1007, "接続間隔(分)", 0, kLabel, 4, 56, 40, 12},
    {ControlKind::edit, IDC_SERVER, "", 0, kEdit, 48, 4, 116, 12},
    {ControlKind::edit, IDC_USER_ID, "", 0, kEdit, 48, 20, 116, 12},
    {ControlKind::edit, IDC_PASSWORD, "", 0, kEdit | ES_PASSWORD, 48, 36, 116, 12},
    {ControlKind::edit, IDC_INTERVAL, "", 0, kEdit, 48, 52, 116, 12},
    // Only 8 units wide: its own text is clipped away, the label beside it shows instead.
    {ControlKind::checkBox, IDC_BARK, "Check1", 0,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 4, 72, 8, 12},
    {ControlKind::staticText, IDC_STATIC, "メール着信したら吠える", 0, kLabel, 16, 72, 72, 12},
};

constexpr ControlTemplate kAboutControls[] = {
    {ControlKind::staticIcon, IDC_STATIC, "", IDR_MAINFRAME, WS_CHILD | WS_VISIBLE | SS_ICON, 11,
     17, 20, 20},
    {ControlKind::staticText, IDC_STATIC, "Tovik version 1.0", 0, kLabel | SS_NOPREFIX, 40, 10, 119,
     8},
    {ControlKind::staticText, IDC_STATIC, "メールの着信を知らせます", 0, kLabel, 40, 25, 119, 8},
    {ControlKind::pushButton, IDOK, "OK", 0,
     WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 178, 7, 50, 14},
};

constexpr DialogTemplate kTemplates[] = {
    {IDD_MAIN, true, WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
     WS_EX_APPWINDOW, 0, 0, 31, 37, "Tovik", kDialogFont, kDialogPointSize, kMainControls},
    {IDD_SETTINGS, false, WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_SETFONT, WS_EX_NONE, 0, 0, 171,
     91, "Tovikの設定", kDialogFont, kDialogPointSize, kSettingsControls},
    {IDD_ABOUTBOX, false, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
     WS_EX_NONE, 0, 0, 235, 55, "Tovikのﾊﾞｰｼﾞｮﾝ情報", kDialogFont, kDialogPointSize,
     kAboutControls},
};

}  // namespace

const DialogTemplate* FindDialogTemplate(int id) {
  for (const DialogTemplate& dialog : kTemplates) {
    if (dialog.id == id) return &dialog;
  }
  return nullptr;
}

}  // namespace tovik
