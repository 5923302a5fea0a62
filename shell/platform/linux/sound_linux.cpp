// The sound service on ALSA: one worker thread plays one wave at a time on the "default" PCM.
// The device is opened non-blocking and every wait is a short slice, so a new sound, a stop or
// the end of the process never waits long on a device that has stalled.
#include <optional>
#include <span>
#include <utility>

#include "core/wave_sound.h"
#include "shell/platform/linux/sound_player_linux.h"
#include "shell/platform/sound.h"

namespace tovik {

namespace alsa_sound {

Player& ThePlayer() {
  static Player player;
  return player;
}

}  // namespace alsa_sound

namespace {

using namespace alsa_sound;

std::optional<snd_pcm_format_t> PcmFormat(std::uint16_t bits) {
  switch (bits) {
    case 8:
      return SND_PCM_FORMAT_U8;
    case 16:
      return SND_PCM_FORMAT_S16_LE;
    case 24:
      return SND_PCM_FORMAT_S24_3LE;
    case 32:
      return SND_PCM_FORMAT_S32_LE;
    default:
      return std::nullopt;
  }
}

// The player's copy of the sound: it plays on after the caller's bytes are gone.
std::optional<Wave> ParseWave(std::span<const unsigned char> file) {
  const std::optional<WaveSound> sound = DecodeWave(file);
  if (!sound) return std::nullopt;
  const std::optional<snd_pcm_format_t> format = PcmFormat(sound->bitsPerSample);
  if (!format) return std::nullopt;
  Wave wave;
  wave.format = *format;
  wave.channels = sound->channels;
  wave.rate = sound->rate;
  wave.frameBytes = sound->frameBytes;
  wave.samples.assign(sound->samples.begin(), sound->samples.end());
  return wave;
}

}  // namespace

void PlayWaveAsync(std::span<const unsigned char> wave) {
  std::optional<Wave> parsed = ParseWave(wave);
  if (!parsed) return;
  NoteSoundStarted();
  ThePlayer().Play(std::move(*parsed));
}

}  // namespace tovik
