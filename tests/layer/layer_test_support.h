// A probe dialog whose handlers the tests set, and a bounded modal run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "shell/platform/framework.h"
#include "shell/platform/test_access.h"

namespace tovik::testing_layer {

using namespace std::chrono_literals;

// How long any one wait of a test may take before the test gives up.
inline constexpr std::chrono::milliseconds kWaitLimit = 5000ms;

class ProbeDlg : public CDialog {
  TOVIK_DECLARE_MESSAGE_MAP()

 public:
  explicit ProbeDlg(int templateId, CWnd* parent = nullptr) : CDialog(templateId, parent) {}

  bool OnInitDialog() override {
    CDialog::OnInitDialog();
    return onInit ? onInit(*this) : true;
  }

  std::function<bool(ProbeDlg&)> onInit;
  std::function<void(ProbeDlg&, unsigned)> onTimer;
  std::function<void(ProbeDlg&, unsigned, Point)> onRButtonDown;
  std::function<void(ProbeDlg&, unsigned, Point)> onLButtonDblClk;
  std::function<void(ProbeDlg&, unsigned)> onSysCommand;
  std::function<void(ProbeDlg&, bool)> onShowWindow;

 protected:
  void OnTimer(unsigned id) { onTimer ? onTimer(*this, id) : Default(); }
  void OnRButtonDown(unsigned flags, Point at) {
    onRButtonDown ? onRButtonDown(*this, flags, at) : Default();
  }
  void OnLButtonDblClk(unsigned flags, Point at) {
    onLButtonDblClk ? onLButtonDblClk(*this, flags, at) : Default();
  }
  void OnSysCommand(unsigned command, std::intptr_t) {
    onSysCommand ? onSysCommand(*this, command) : Default();
  }
  void OnShowWindow(bool show, unsigned) { onShowWindow ? onShowWindow(*this, show) : Default(); }
};

// Runs dialog modally and calls whileOpen once it is shown; whileOpen should end the run. A
// dialog that never shows, or a run that does not end in time, is ended here with a failure.
int RunModal(CDialog& dialog, std::function<void(CDialog&)> whileOpen,
             std::chrono::milliseconds limit = kWaitLimit);

}  // namespace tovik::testing_layer
