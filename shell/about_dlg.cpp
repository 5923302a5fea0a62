#include "shell/about_dlg.h"

#include <optional>
#include <string>

#include "res/resource.h"

namespace tovik {

const MessageMap& CAboutDlg::ThisMessageMap() {
  static const MessageMap map{&CDialog::ThisMessageMap(), {}};
  return map;
}
const MessageMap& CAboutDlg::GetMessageMap() const {
  return ThisMessageMap();
}

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

void CAboutDlg::DoDataExchange() {}

void AppendAboutEntry(CWnd& mainWindow) {
  CMenu* systemMenu = mainWindow.GetSystemMenu(false);
  if (systemMenu == nullptr) return;
  const std::optional<std::string> text = LoadResourceString(IDS_ABOUTBOX);
  if (!text || text->empty()) return;
  systemMenu->AppendSeparator();
  systemMenu->AppendString(IDM_ABOUTBOX, *text);
}

bool IsAboutCommand(unsigned commandValue) {
  return (commandValue & 0xFFF0u) == IDM_ABOUTBOX;
}

}  // namespace tovik
