// The notifier's entry point: the framework runs the one application object. The program takes
// no settings from its command line; --help and --version alone answer, as of any command.
#include <string_view>

#include "shell/mail_watch_app.h"
#include "shell/platform/console.h"
#include "shell/platform/process.h"

namespace {

constexpr std::string_view kUsage =
    "usage: tovik [--help | --version]\n"
    "Shows whether your POP3 maildrop holds mail, with the settings of ./tovik.ini in the\n"
    "directory it is started from; right-click its window for the settings dialog.\n"
    "To try the settings from a shell: tovik-check -v in the same directory.\n";
constexpr std::string_view kVersion = "Tovik version " TOVIK_VERSION "\n";

}  // namespace

int main(int argc, char** argv) {
  tovik::ForbidCoreImages();
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (arg == "--help" || arg == "--version") {
    tovik::WriteText(tovik::OutputStream::out, arg == "--help" ? kUsage : kVersion);
    return 0;
  }
  // The framework finds theApp by itself; naming it here also keeps it in the link.
  if (tovik::AfxGetApp() != &tovik::theApp) return 1;
  return tovik::AfxWinMain(argc, argv);
}
