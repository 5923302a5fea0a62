// The program notes nothing when a sound starts. Alone in its file: tests link one of theirs in
// its place (tests/support/seams/sound_linux.cpp), which counts plays and calls their hook.
#include "shell/platform/linux/sound_player_linux.h"

namespace tovik::alsa_sound {

void NoteSoundStarted() {}

}  // namespace tovik::alsa_sound
