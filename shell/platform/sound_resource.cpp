// Built-in sounds: the embedded wave of a number, handed to the sound service.
#include "res/embedded.h"
#include "shell/platform/sound.h"

namespace tovik {

void PlaySoundResource(int id) {
  const std::span<const unsigned char> wave = FindEmbeddedResource(ResourceKind::wave, id);
  if (wave.empty()) return;
  PlayWaveAsync(wave);
}

}  // namespace tovik
