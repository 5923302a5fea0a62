#include "shell/mail_watch_dlg.h"

#include <exception>

#include "core/settings.h"
#include "res/resource.h"
#include "shell/about_dlg.h"
#include "shell/desktop_state.h"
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

// The watch ends (2 s at most) before the window it reports to.
CMailWatchDlg::~CMailWatchDlg() {
  watch.reset();
  retiredWatches.clear();
  RemoveTrayIcon();
}

void CMailWatchDlg::RetireWatch() {
  if (!watch) return;
  watch->Stop();
  retiredWatches.push_back(std::move(watch));
}

// A watch stopped inside one of its own calls must outlive that call; the calls end before
// the next one starts, unless nested in its box or dialog, so the next outermost call frees them.
template <class Call>
void CMailWatchDlg::FromWatch(Call&& call) {
  if (watchCallDepth == 0) retiredWatches.clear();
  ++watchCallDepth;
  struct Left {
    int& depth;
    ~Left() { --depth; }
  } left{watchCallDepth};
  call();
}

bool CMailWatchDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  AppendAboutEntry(*this);
  SetIcon(icon, true);
  SetIcon(icon, false);
  LoadSettings();
  ShowTrayIcon(*this, TrayMenu(), TrayStateBeforeCheck());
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
  if (IsImapServer(theSettings)) {
    StopCheckTimer();
    StartWatch();
    return;
  }
  try {
    cycle.OnCheckTick();
  } catch (const std::exception& error) {
    CWinApp* app = AfxGetApp();
    if (app == nullptr) throw;
    cycle.ShowWithinCap([&] { app->ProcessWndProcException(error, Message(Msg::Timer, timerId)); });
  }
}

void CMailWatchDlg::OnRButtonDown(unsigned, Point) {
  if (watch) {
    RunSettingsDialogWhileWatching();
  } else {
    CSettingsDlg settings;
    settings.DoModal();
  }
  Default();
}

void CMailWatchDlg::StartWatch() {
  if (watch) return;
  ImapWatchThread::Handlers handlers;
  handlers.verdict = [this](bool mailFound) { FromWatch([&] { ShowVerdict(mailFound); }); };
  handlers.failure = [this](CheckOutcome outcome) { FromWatch([&] { OnWatchFailure(outcome); }); };
  handlers.connectionError = [this](const std::string& what) {
    FromWatch([&] { OnWatchError(what); });
  };
  watch = std::make_unique<ImapWatchThread>(theSettings, std::move(handlers));
}

void CMailWatchDlg::RunSettingsDialogWhileWatching() {
  RetireWatch();
  RunSettingsDialog();
  if (IsImapServer(theSettings)) {
    StartWatch();
  } else {
    ArmCheckTimer(CheckPeriodMs(theSettings.intervalMs));
  }
}

// The reactions of a check's outcome: a box within the cap, and for wrong settings the
// settings dialog, the watch waiting meanwhile.
void CMailWatchDlg::OnWatchFailure(CheckOutcome outcome) {
  switch (ReactionOf(outcome)) {
    case ReactionClass::quiet:
      break;
    case ReactionClass::reportOnly:
      cycle.ShowWithinCap([&] { ShowCheckMessage(OutcomeText(outcome)); });
      break;
    case ReactionClass::reportAndReconfigure:
      RetireWatch();
      cycle.ShowWithinCap([&] { ShowCheckMessage(OutcomeText(outcome)); });
      RunSettingsDialogWhileWatching();
      break;
  }
}

void CMailWatchDlg::OnWatchError(const std::string& what) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr) return;
  const ConnectionError error(what);
  cycle.ShowWithinCap(
      [&] { app->ProcessWndProcException(error, Message(Msg::Timer, CHECK_TIMER_ID)); });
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

void CMailWatchDlg::OnTrayActivate() {
  SetForegroundWindow();
}

void CMailWatchDlg::OnTrayCommand(unsigned command) {
  if (!IsWindowEnabled()) return;
  switch (command) {
    case ID_TRAY_SETTINGS:
      // As the right-click on the window.
      if (watch) {
        RunSettingsDialogWhileWatching();
      } else {
        CSettingsDlg settings;
        settings.DoModal();
      }
      break;
    case ID_TRAY_ABOUT: {
      CAboutDlg about;
      about.DoModal();
      break;
    }
    case ID_TRAY_EXIT: {
      // As the close box: the window's own cancel, which ends its run.
      Message close(Msg::Command, IDCANCEL);
      Dispatch(close);
      break;
    }
    default:
      break;
  }
}

void CMailWatchDlg::OnNotificationClicked() {
  LaunchMailProgramSteps();
}

void CMailWatchDlg::ShowCheckMessage(std::string_view text) {
  MessageBox(text, "error", MB_OK);
}

void CMailWatchDlg::RunSettingsDialog() {
  CSettingsDlg settings;
  settings.DoModal();
}

}  // namespace tovik
