// The settings dialog: the five settings as the file holds them; OK saves them.
#pragma once

#include <string>
#include <vector>

#include "shell/platform/framework.h"

namespace tovik {

inline constexpr char kSettingsFileError[] = "can't open tovik.ini";

class CSettingsDlg : public CDialog {
  TOVIK_DECLARE_MESSAGE_MAP()

 public:
  explicit CSettingsDlg(CWnd* parent = nullptr);
  ~CSettingsDlg() override;

  void DoDataExchange() override {}
  void OnOK() override;

 protected:
  void OnShowWindow(bool show, unsigned status);

 private:
  // The box over this dialog, then the end of the process with status 1.
  [[noreturn]] void FailSettingsFile();
  // What OK saves for a text control: the bytes read from the file while the control still
  // shows what it was filled with (bytes it cannot show survive), else what the user typed.
  std::string SavedText(int id) const;

  struct Filled {
    int id;
    std::string asRead;  // the value's bytes as read
    std::string shown;   // what the control gave back right after it was filled
  };
  std::vector<Filled> filled_;
};

}  // namespace tovik
