// tovik-write-settings: saves "./tovik.ini" through WriteSettingsFile, as the settings dialog's
// OK does, so scripts (the demo, tests, benchmarks) get a file with the password in its protected
// form. The password comes on stdin (up to its first line break), never on the command line.
//
//   tovik-write-settings SERVER USER MINUTES BARK < password
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/password_protection.h"
#include "core/secret.h"
#include "core/settings.h"
#include "shell/platform/process.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/user_key.h"

namespace {

constexpr const char* kUsage =
    "usage: tovik-write-settings SERVER USER MINUTES BARK < password\n"
    "Saves ./tovik.ini as the settings dialog's OK does, the password (the first line of\n"
    "standard input) in its protected form. BARK: 1 to bark at new mail, 0 not to.\n"
    "exit status: 0 saved, 1 the file could not be written, 2 bad usage\n";

}  // namespace

int main(int argc, char** argv) {
  tovik::ForbidCoreImages();
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 5) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  tovik::SetFileStore(&tovik::SystemFileStore());
  tovik::SetPasswordProtection(&tovik::UserPasswordProtection());
  tovik::StoredSettings values{argv[1], argv[2], password, argv[3], std::atoi(argv[4])};
  const tovik::SettingsSave save = tovik::SaveSettingsFile(values);
  tovik::WipeText(password);
  tovik::WipeText(values.password);
  switch (save.status) {
    case tovik::SettingsSaveStatus::saved:
      return 0;
    case tovik::SettingsSaveStatus::passwordNotProtected:
      // The settings dialog's words, so the key's problem reads the same from both.
      std::fprintf(
          stderr, "%s\n",
          tovik::PasswordProblemText(save.problem, "もう一度実行すると保存します。").c_str());
      return 1;
    case tovik::SettingsSaveStatus::fileNotWritten:
      break;
  }
  std::fprintf(stderr, "cannot write ./tovik.ini\n");
  return 1;
}
