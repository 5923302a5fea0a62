// The settings dialog's tests share this: the dialog run modally over the test's own directory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>

#include "core/settings.h"
#include "res/resource.h"
#include "shell/platform/test_access.h"
#include "shell/settings_dlg.h"
#include "tests/gui/gui_fixture.h"

namespace tovik::guitest {

class SettingsDlgTest : public GuiTest {
 protected:
  int RunDialog(Steps& steps) {
    CSettingsDlg settings;
    dialog = &settings;
    steps.Start();
    const int result = settings.DoModal();
    dialog = nullptr;
    return result;
  }

  bool Open() const { return dialog != nullptr && dialog->IsWindowVisible(); }
  CWnd* Item(int id) const { return dialog->GetDlgItem(id); }
  std::string Text(int id) const { return Item(id)->GetWindowText(); }

  // What the five controls show, as the file would hold it.
  StoredSettings Shown() const {
    return {Text(IDC_SERVER), Text(IDC_USER_ID), Text(IDC_PASSWORD), Text(IDC_INTERVAL),
            Item(IDC_BARK)->GetCheck()};
  }

  void Type(const StoredSettings& values) {
    Item(IDC_SERVER)->SetWindowText(values.server);
    Item(IDC_USER_ID)->SetWindowText(values.userId);
    Item(IDC_PASSWORD)->SetWindowText(values.password);
    Item(IDC_INTERVAL)->SetWindowText(values.intervalText);
    Item(IDC_BARK)->SetCheck(values.barkOnMail);
  }

  CSettingsDlg* dialog = nullptr;
  std::error_code ignored_;
};

// Runs in the death test's child: reports each box to stderr, presses its OK, and says so if
// the dialog's run ever returns instead of the process ending.
inline void RunUntilTheProcessEnds(Steps& steps, const std::function<int(Steps&)>& run) {
  steps.Then(
      "the box", [] { return !test::OpenMessageBoxes().empty(); },
      [] {
        const auto box = test::OpenMessageBoxes().back();
        const auto dialogs = test::OpenDialogs();
        std::fprintf(stderr, "box %s: %s; dialog %s\n", box.caption.c_str(), box.text.c_str(),
                     !dialogs.empty() && dialogs.back()->IsWindowVisible() ? "shown" : "hidden");
        test::PressMessageBoxOk();
      });
  run(steps);
  std::fprintf(stderr, "the dialog returned\n");
  std::exit(3);
}

}  // namespace tovik::guitest
