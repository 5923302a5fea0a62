#include "shell/settings_dlg.h"

#include "core/settings.h"
#include "res/resource.h"
#include "shell/platform/process.h"

namespace tovik {

const MessageMap& CSettingsDlg::ThisMessageMap() {
  static const MessageMap map{&CDialog::ThisMessageMap(),
                              {OnWmShowWindow(&CSettingsDlg::OnShowWindow)}};
  return map;
}
const MessageMap& CSettingsDlg::GetMessageMap() const {
  return ThisMessageMap();
}

CSettingsDlg::CSettingsDlg(CWnd* parent) : CDialog(IDD_SETTINGS, parent) {}

namespace {

void SetItemText(const CWnd& dialog, int id, const std::string& text) {
  if (CWnd* item = dialog.GetDlgItem(id)) item->SetWindowText(text);
}

std::string ItemText(const CWnd& dialog, int id) {
  const CWnd* item = dialog.GetDlgItem(id);
  return item ? item->GetWindowText() : std::string();
}

}  // namespace

// Every show, also a later one, fills the controls from the file afresh.
void CSettingsDlg::OnShowWindow(bool, unsigned) {
  Default();
  const SettingsFileRead read = ReadSettingsFile();
  StoredSettings values;
  switch (read.status) {
    case SettingsFileStatus::ok:
      values = read.values;
      break;
    case SettingsFileStatus::missing:
      // No file yet (a first start): show what is in use, so OK can create the file instead of
      // the dialog being unusable.
      values = StoredFromSettings(theSettings);
      break;
    case SettingsFileStatus::unreadable:
      FailSettingsFile();
  }
  SetItemText(*this, IDC_SERVER, values.server);
  SetItemText(*this, IDC_USER_ID, values.userId);
  SetItemText(*this, IDC_PASSWORD, values.password);
  SetItemText(*this, IDC_INTERVAL, values.intervalText);
  // Any non-zero flag means barking is on, so it shows ticked.
  if (CWnd* bark = GetDlgItem(IDC_BARK)) bark->SetCheck(values.barkOnMail != 0 ? 1 : 0);
}

void CSettingsDlg::OnOK() {
  StoredSettings values;
  values.server = ItemText(*this, IDC_SERVER);
  values.userId = ItemText(*this, IDC_USER_ID);
  values.password = ItemText(*this, IDC_PASSWORD);
  values.intervalText = ItemText(*this, IDC_INTERVAL);
  const CWnd* bark = GetDlgItem(IDC_BARK);
  values.barkOnMail = bark && bark->GetCheck() == 1 ? 1 : 0;
  if (!WriteSettingsFile(values)) FailSettingsFile();
  CDialog::OnOK();
}

void CSettingsDlg::FailSettingsFile() {
  MessageBox(kSettingsFileError, "error", MB_OK);
  ExitProcess(1);
}

}  // namespace tovik
