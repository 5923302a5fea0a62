#include "shell/mail_watch_app.h"

#include <memory>

#include "core/file_store.h"
#include "core/password_protection.h"
#include "res/resource.h"
#include "shell/mail_watch_dlg.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/sockets.h"
#include "shell/platform/user_key.h"

namespace tovik {

CMailWatchApp theApp;

// Runs the main window modally; returns false on every path, so the framework ends the program
// once the window has closed.
bool CMailWatchApp::InitInstance() {
  // The settings file lives on the local file system; its password line is read and written
  // through the user's key.
  SetFileStore(&SystemFileStore());
  SetPasswordProtection(&UserPasswordProtection());

  if (!AfxSocketInit()) {
    AfxMessageBox(IDP_SOCKETS_INIT_FAILED, MB_OK);
    return false;
  }
  Enable3dControls();

  auto mainWindow = std::make_unique<CMailWatchDlg>();
  m_pMainWnd = mainWindow.get();
  mainWindow->DoModal();
  m_pMainWnd = nullptr;
  mainWindow.reset();
  return false;
}

}  // namespace tovik
