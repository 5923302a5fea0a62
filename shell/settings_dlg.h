// The settings dialog: the five settings as the file holds them; OK saves them.
#pragma once

#include "shell/platform/framework.h"

namespace tovik {

inline constexpr char kSettingsFileError[] = "can't open tovik.ini";

class CSettingsDlg : public CDialog {
  TOVIK_DECLARE_MESSAGE_MAP()

 public:
  explicit CSettingsDlg(CWnd* parent = nullptr);

  void DoDataExchange() override {}
  void OnOK() override;

 protected:
  void OnShowWindow(bool show, unsigned status);

 private:
  // The box over this dialog, then the end of the process with status 1.
  [[noreturn]] void FailSettingsFile();
};

}  // namespace tovik
