/*
 * Points ALSA at a configuration in the test's directory whose default device discards the sound,
 * until the variable is unset.
 */
#include <fstream>

#include "tests/show_mail_state/show_mail_state_fixture.h"

namespace tovik {

void UseSilentSoundDevice(const std::filesystem::path& dir) {
  std::ofstream(dir / "asound.conf") << "pcm.!default { type null }\n";
  test::SetEnv("ALSA_CONFIG_PATH", (dir / "asound.conf").string());
}

void ForgetSoundDevice() {
  test::UnsetEnv("ALSA_CONFIG_PATH");
}

}  // namespace tovik
