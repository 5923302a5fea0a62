// The sound service on ALSA: one worker thread plays one wave at a time on the "default" PCM.
// The device is opened non-blocking and every wait is a short slice, so a new sound, a stop or
// the end of the process never waits long on a device that has stalled.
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

std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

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

// A RIFF WAVE file with integer PCM samples. Every size field is bounded by the bytes at hand:
// a RIFF size or a data size that runs past the end is cut to what is there (whole frames);
// a fmt chunk that runs past the end, or one that comes after the data, makes the file unusable.
std::optional<Wave> ParseWave(std::span<const unsigned char> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  const std::size_t end = 8 + std::min<std::size_t>(Le32(file.data() + 4), file.size() - 8);
  std::optional<Wave> wave;
  std::size_t pos = 12;
  while (end - pos >= 8) {
    const unsigned char* chunk = file.data() + pos;
    const std::size_t size = Le32(chunk + 4);
    const std::size_t room = end - pos - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > room || wave) return std::nullopt;
      const std::uint16_t tag = Le16(chunk + 8);
      const std::uint16_t channels = Le16(chunk + 10);
      const std::uint32_t rate = Le32(chunk + 12);
      const std::uint16_t blockAlign = Le16(chunk + 20);
      const std::uint16_t bits = Le16(chunk + 22);
      const std::optional<snd_pcm_format_t> format = PcmFormat(bits);
      if (tag != kWaveFormatPcm || !format || channels == 0 || channels > kMaxChannels ||
          rate == 0 || rate > kMaxRate || blockAlign != channels * (bits / 8)) {
        return std::nullopt;
      }
      wave.emplace();
      wave->format = *format;
      wave->channels = channels;
      wave->rate = rate;
      wave->frameBytes = blockAlign;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!wave) return std::nullopt;
      std::size_t bytes = std::min(size, room);
      bytes -= bytes % wave->frameBytes;
      if (bytes == 0) return std::nullopt;
      wave->samples.assign(chunk + 8, chunk + 8 + bytes);
      return wave;
    }
    if (size > room) break;
    pos += 8 + size + (size & 1);
    if (pos > end) break;
  }
  return std::nullopt;
}

}  // namespace

void PlayWaveAsync(std::span<const unsigned char> wave) {
  std::optional<Wave> parsed = ParseWave(wave);
  if (!parsed) return;
  NoteSoundStarted();
  ThePlayer().Play(std::move(*parsed));
}

}  // namespace tovik
