// The main window: the picture, the check timer, and the entries to the other windows.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/check_cycle.h"
#include "shell/platform/framework.h"
#include "shell/platform/graphics.h"

namespace tovik {

// Where the icon of the minimised window goes: centred, rounding as signed integer division
// does (toward zero), so an icon wider than the client area starts left of it.
Point MinimizedIconOrigin(const Rect& client, int iconWidth, int iconHeight);

class CMailWatchDlg : public CDialog, private CheckCycleHost {
  TOVIK_DECLARE_MESSAGE_MAP()

 public:
  explicit CMailWatchDlg(CWnd* parent = nullptr);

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

  Icon* icon;  // the program's icon; belongs to its resources
  CheckCycle cycle;
};

}  // namespace tovik
