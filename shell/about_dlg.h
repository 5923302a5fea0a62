// The About box and the system-menu entry that opens it.
#pragma once

#include "shell/platform/framework.h"

namespace tovik {

// The program's name and version, from template IDD_ABOUTBOX. No fields, no handlers of its
// own: OK, Esc and the close box only end the run.
class CAboutDlg : public CDialog {
  TOVIK_DECLARE_MESSAGE_MAP()

 public:
  CAboutDlg();

 protected:
  void DoDataExchange() override;
};

// Appends a separator and the About entry (IDM_ABOUTBOX, text IDS_ABOUTBOX) to the end of the
// window's system menu. Appends nothing when the window has no system menu or the text is absent
// or empty.
void AppendAboutEntry(CWnd& mainWindow);

// Whether a system command value chooses the About entry: the low four bits and everything above
// bit 15 are ignored.
bool IsAboutCommand(unsigned commandValue);

}  // namespace tovik
