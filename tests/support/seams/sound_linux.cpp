// In place of shell/platform/linux/sound_started_linux.cpp: counts the plays started and calls
// the test's hook; and what tests ask of the player.
#include <chrono>

#include "shell/platform/linux/sound_player_linux.h"
#include "tests/support/seams.h"
#include "tests/support/seams/sound_count.h"

namespace tovik {

namespace alsa_sound {

void NoteSoundStarted() {
  test_seams::CountSoundStarted();
}

}  // namespace alsa_sound

void StopSoundAndWait() {
  alsa_sound::ThePlayer().StopAndWait();
}

bool WaitForSoundDone(unsigned timeoutMs) {
  return alsa_sound::ThePlayer().WaitDone(std::chrono::milliseconds(timeoutMs));
}

}  // namespace tovik
