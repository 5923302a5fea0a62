// The program notes nothing when a sound starts. Alone in its file: tests link one of theirs in
// its place (tests/support/seams/sound_win32.cpp), which counts plays and calls their hook.
#include "shell/platform/win32/sound_player_win32.h"

namespace tovik::win32_sound {

void NoteSoundStarted() {}

}  // namespace tovik::win32_sound
