#include "shell/mail_watch_dlg.h"

#include <exception>

#include "core/settings.h"
#include "res/resource.h"
#include "shell/about_dlg.h"
#include "shell/launch_mail_program.h"
#include "shell/settings_dlg.h"
#include "shell/show_mail_state.h"

namespace tovik {

namespace {
constexpr std::uint32_t kFirstCheckDelayMs = 1000;
}  // namespace

Point MinimizedIconOrigin(const Rect& client, int iconWidth, int iconHeight) {
  return {(client.Width() - iconWidth + 1) / 2, (client.Height() - iconHeight + 1) / 2};
}

const MessageMap& CMailWatchDlg::ThisMessageMap() {
  static const MessageMap map{&CDialog::ThisMessageMap(),
                              {
                                  OnWmSysCommand(&CMailWatchDlg::OnSysCommand),
                                  OnWmPaint(&CMailWatchDlg::OnPaint),
                                  OnWmQueryDragIcon(&CMailWatchDlg::OnQueryDragIcon),
                                  OnWmTimer(&CMailWatchDlg::OnCheckTick),
                                  OnWmRButtonDown(&CMailWatchDlg::OnRButtonDown),
                                  OnWmLButtonDblClk(&CMailWatchDlg::LaunchMailProgram),
                              }};
  return map;
}
const MessageMap& CMailWatchDlg::GetMessageMap() const {
  return ThisMessageMap();
}

CMailWatchDlg::CMailWatchDlg(CWnd* parent)
    : CDialog(IDD_MAIN, parent), icon(LoadAppIcon(IDR_MAINFRAME)), cycle(*this) {}

bool CMailWatchDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  AppendAboutEntry(*this);
  SetIcon(icon, true);
  SetIcon(icon, false);
  LoadSettings();
  SetTimer(CHECK_TIMER_ID, kFirstCheckDelayMs);
  return true;
}

void CMailWatchDlg::OnSysCommand(unsigned id, std::intptr_t) {
  if (IsAboutCommand(id)) {
    CAboutDlg about;
    about.DoModal();
  } else {
    Default();
  }
}

void CMailWatchDlg::OnPaint() {
  if (!IsIconic()) {
    Default();
    return;
  }
  CPaintDC dc(this);
  dc.EraseIconBackground();
  const Point at = MinimizedIconOrigin(GetClientRect(), GetSystemMetrics(SM_CXICON),
                                       GetSystemMetrics(SM_CYICON));
  dc.DrawIcon(at.x, at.y, icon);
}

Icon* CMailWatchDlg::OnQueryDragIcon() {
  return icon;
}

// Every timer message runs a check; the identifier is not looked at. An error of the connection
// gets the framework's own box, but counted with the cycle's boxes: a server that resets every
// connection would otherwise stack one box per tick without end. Beyond the cap it is dropped;
// the check's verdict, if any, has already reached the picture.
void CMailWatchDlg::OnCheckTick(unsigned timerId) {
  try {
    cycle.OnCheckTick();
  } catch (const std::exception& error) {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) throw;
    cycle.ShowWithinCap([&] { app->ProcessWndProcException(error, Message(Msg::Timer, timerId)); });
  }
}

void CMailWatchDlg::OnRButtonDown(unsigned, Point) {
  {
    CSettingsDlg settings;
    settings.DoModal();
  }
  Default();
}

void CMailWatchDlg::LaunchMailProgram(unsigned, Point) {
  if (LaunchMailProgramSteps()) Default();
}

void CMailWatchDlg::ArmCheckTimer(std::uint32_t periodMs) {
  SetTimer(CHECK_TIMER_ID, periodMs);
}

void CMailWatchDlg::StopCheckTimer() {
  KillTimer(CHECK_TIMER_ID);
}

void CMailWatchDlg::ShowVerdict(bool mailFound) {
  ShowMailState(*this, mailFound);
}

void CMailWatchDlg::ShowCheckMessage(std::string_view text) {
  MessageBox(text, "error", MB_OK);
}

void CMailWatchDlg::RunSettingsDialog() {
  CSettingsDlg settings;
  settings.DoModal();
}

}  // namespace tovik
