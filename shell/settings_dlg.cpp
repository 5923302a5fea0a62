#include "shell/settings_dlg.h"

#include <utility>

#include "core/secret.h"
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

CSettingsDlg::~CSettingsDlg() {
  for (Filled& field : filled_) {
    WipeText(field.asRead);
    WipeText(field.shown);
  }
}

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
  filled_.clear();
  for (const auto& [id, text] : {std::pair<int, const std::string&>{IDC_SERVER, values.server},
                                 {IDC_USER_ID, values.userId},
                                 {IDC_PASSWORD, values.password},
                                 {IDC_INTERVAL, values.intervalText}}) {
    SetItemText(*this, id, text);
    filled_.push_back({id, text, ItemText(*this, id)});
  }
  // Any non-zero flag means barking is on, so it shows ticked.
  if (CWnd* bark = GetDlgItem(IDC_BARK)) bark->SetCheck(values.barkOnMail != 0 ? 1 : 0);
  WipeText(values.password);
}

std::string CSettingsDlg::SavedText(int id) const {
  std::string text = ItemText(*this, id);
  for (const Filled& field : filled_) {
    // A hand-edited file in another encoding shows its bytes replaced; untouched, they are
    // saved as they were, so a Latin-1 user ID or password still works at the server.
    if (field.id == id && field.shown == text) {
      WipeText(text);
      return field.asRead;
    }
  }
  return text;
}

void CSettingsDlg::OnOK() {
  StoredSettings values;
  values.server = SavedText(IDC_SERVER);
  values.userId = SavedText(IDC_USER_ID);
  values.password = SavedText(IDC_PASSWORD);
  values.intervalText = SavedText(IDC_INTERVAL);
  const CWnd* bark = GetDlgItem(IDC_BARK);
  values.barkOnMail = bark && bark->GetCheck() == 1 ? 1 : 0;
  const SettingsSave save = SaveSettingsFile(values);
  WipeText(values.password);
  switch (save.status) {
    case SettingsSaveStatus::saved:
      break;
    case SettingsSaveStatus::fileNotWritten:
      FailSettingsFile();
    case SettingsSaveStatus::passwordNotProtected:
      // Nothing was saved, and nothing typed is lost: the dialog stays open for another OK
      // (which works once a damaged key has been replaced) or Cancel.
      MessageBox(PasswordProblemText(save.problem, "もう一度 OK を押すと保存します。"), "error",
                 MB_OK);
      return;
  }
  CDialog::OnOK();
}

void CSettingsDlg::FailSettingsFile() {
  MessageBox(kSettingsFileError, "error", MB_OK);
  ExitProcess(1);
}

}  // namespace tovik
