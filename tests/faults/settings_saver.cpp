// Saves the settings file in the current directory the way the settings dialog does, for the
// fault tests: "once" writes the first of two known records; "loop" alternates between the
// second and the first, back to back, so that a kill lands in the middle of some save.
// "ready" goes to stdout once set up.
//
//   settings_saver once|loop        (XDG_DATA_HOME: where the password key lives)
#include <cstdio>
#include <cstring>

#include "core/password_protection.h"
#include "core/settings.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/user_key.h"
#include "tests/faults/saved_records.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "once") != 0 && std::strcmp(argv[1], "loop") != 0)) {
    std::fprintf(stderr, "usage: %s once|loop\n", argv[0]);
    return 2;
  }
  tovik::SetFileStore(&tovik::SystemFileStore());
  tovik::SetPasswordProtection(&tovik::UserPasswordProtection());
  std::printf("ready\n");
  std::fflush(stdout);
  if (std::strcmp(argv[1], "once") == 0) return tovik::WriteSettingsFile(tovik::kRecordA) ? 0 : 1;
  // Bounded all the same: the test kills it long before.
  for (int i = 0; i < 100000; ++i) {
    if (!tovik::WriteSettingsFile(i % 2 == 0 ? tovik::kRecordB : tovik::kRecordA)) return 1;
  }
  return 0;
}
