// In place of shell/platform/win32/sound_started_win32.cpp: counts the plays started and calls
// the test's hook; and what tests ask of the player.
#include <chrono>

#include "shell/platform/win32/sound_player_win32.h"
#include "tests/support/seams.h"
#include "tests/support/seams/sound_count.h"

namespace tovik {

namespace win32_sound {

void NoteSoundStarted() {
  test_seams::CountSoundStarted();
}

}  // namespace win32_sound

void StopSoundAndWait() {
  win32_sound::ThePlayer().StopAndWait(win32_sound::kStopWait);
}

bool WaitForSoundDone(unsigned timeoutMs) {
  return win32_sound::ThePlayer().WaitDone(std::chrono::milliseconds(timeoutMs));
}

}  // namespace tovik
