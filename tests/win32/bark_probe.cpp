// Started by the bark tests: barks twice, the second bark replacing the first while it plays,
// and ends at once. Built twice: on the system's own player, and on a system whose stop never
// returns (stuck_sound_device.cpp). Either way it must end.
#include "res/resource.h"
#include "shell/platform/sound.h"

int main() {
  tovik::PlaySoundResource(tovik::IDR_BARK);
  tovik::PlaySoundResource(tovik::IDR_BARK);
  return 0;
}
