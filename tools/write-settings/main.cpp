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
#include "core/settings.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/user_key.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SERVER USER MINUTES BARK < password\n", argv[0]);
    return 2;
  }
  std::string password;
  std::getline(std::cin, password);
  tovik::SetFileStore(&tovik::SystemFileStore());
  tovik::SetPasswordProtection(&tovik::UserPasswordProtection());
  const tovik::StoredSettings values{argv[1], argv[2], password, argv[3], std::atoi(argv[4])};
  if (!tovik::WriteSettingsFile(values)) {
    std::fprintf(stderr, "cannot write ./tovik.ini\n");
    return 1;
  }
  return 0;
}
