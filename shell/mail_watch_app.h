// The application object: starts the socket layer and runs the main window for the whole life
// of the program.
#pragma once

#include "shell/platform/framework.h"

namespace tovik {

class CMailWatchApp : public CWinApp {
 public:
  CMailWatchApp() = default;
  bool InitInstance() override;
};

extern CMailWatchApp theApp;

}  // namespace tovik
