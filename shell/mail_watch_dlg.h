// The main window: the picture, the check timer, and the entries to the other windows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/check_cycle.h"
#include "shell/imap_watch_thread.h"
#include "shell/platform/framework.h"
#include "shell/platform/graphics.h"
#include "shell/platform/notify.h"

namespace tovik {

// Where the icon of the minimised window goes: centred, rounding as signed integer division
// does (toward zero), so an icon wider than the client area starts left of it.
Point MinimizedIconOrigin(const Rect& client, int iconWidth, int iconHeight);

class CMailWatchDlg : public CDialog, private CheckCycleHost, private DesktopEvents {
  TOVIK_DECLARE_MESSAGE_MAP()

 public:
  explicit CMailWatchDlg(CWnd* parent = nullptr);
  ~CMailWatchDlg() override;

  void DoDataExchange() override {}
  bool OnInitDialog() override;

  // The check cycle of this window; tests look at its open boxes.
  const CheckCycle& Cycle() const { return cycle; }

 protected:
  void OnSysCommand(unsigned id, std::intptr_t lParam);
  void OnPaint();
  Icon* OnQueryDragIcon();
  void OnCheckTick(unsigned timerId);
  void OnRButtonDown(unsigned flags, Point point);
  void LaunchMailProgram(unsigned flags, Point point);

 private:
  void ArmCheckTimer(std::uint32_t periodMs) override;
  void StopCheckTimer() override;
  void ShowVerdict(bool mailFound) override;
  void ShowCheckMessage(std::string_view text) override;
  void RunSettingsDialog() override;
  // The tray icon and the notification: as the window's own input, nothing while a box or
  // dialog of the window is open; the notification's click starts the mail program.
  void OnTrayActivate() override;
  void OnTrayCommand(unsigned command) override;
  void OnNotificationClicked() override;

  // With an IMAP server the watch takes the place of the timer's checks.
  void StartWatch();
  // A settings dialog run with the watch stopped; afterwards the watch (or the timer, when the
  // server is no longer IMAP's) goes on with the settings as they are then.
  void RunSettingsDialogWhileWatching();
  // The watch stopped and kept until no call of its own can still be running.
  void RetireWatch();
  // Runs one of the watch's posted calls.
  template <class Call>
  void FromWatch(Call&& call);
  void OnWatchFailure(CheckOutcome outcome);
  void OnWatchError(const std::string& what);

  Icon* icon;  // the program's icon; belongs to its resources
  CheckCycle cycle;
  std::unique_ptr<ImapWatchThread> watch;
  std::vector<std::unique_ptr<ImapWatchThread>> retiredWatches;
  int watchCallDepth = 0;
};

}  // namespace tovik
