// The notifier's entry point: the framework runs the one application object.
#include "shell/mail_watch_app.h"
#include "shell/platform/process.h"

int main(int argc, char** argv) {
  tovik::ForbidCoreImages();
  // The framework finds theApp by itself; naming it here also keeps it in the link.
  if (tovik::AfxGetApp() != &tovik::theApp) return 1;
  return tovik::AfxWinMain(argc, argv);
}
