// The sound service on the system's own player (PlaySound from memory, asynchronous). The wave
// is checked and copied into a canonical image of our own first, so that the player never reads
// past the bytes we were given whatever the file's size fields say. PlaySound plays one sound at
// a time; the one playing is stopped before its image is replaced, on the player's own thread.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "shell/platform/sound.h"
#include "shell/platform/win32/sound_player_win32.h"

namespace tovik {
namespace win32_sound {
namespace {

constexpr std::uint32_t kMaxRate = 768000;
constexpr std::uint16_t kMaxChannels = 8;
constexpr std::uint16_t kWaveFormatPcm = 1;

std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
void PutLe32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// A RIFF WAVE file with integer PCM samples, rebuilt as a canonical image. The rules are the
// Linux player's: every size field is bounded by the bytes at hand; a data size that runs past
// the end is cut to what is there (whole frames); a fmt chunk that runs past the end, or one
// that comes after the data, makes the file unusable.
std::optional<Wave> ParseWave(std::span<const unsigned char> file) {
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
      std::memcmp(file.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  const std::size_t end = 8 + std::min<std::size_t>(Le32(file.data() + 4), file.size() - 8);
  const unsigned char* format = nullptr;
  std::size_t pos = 12;
  while (end - pos >= 8) {
    const unsigned char* chunk = file.data() + pos;
    const std::size_t size = Le32(chunk + 4);
    const std::size_t room = end - pos - 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16 || size > room || format != nullptr) return std::nullopt;
      const std::uint16_t tag = Le16(chunk + 8);
      const std::uint16_t channels = Le16(chunk + 10);
      const std::uint32_t rate = Le32(chunk + 12);
      const std::uint16_t blockAlign = Le16(chunk + 20);
      const std::uint16_t bits = Le16(chunk + 22);
      if (tag != kWaveFormatPcm || (bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
          channels == 0 || channels > kMaxChannels || rate == 0 || rate > kMaxRate ||
          blockAlign != channels * (bits / 8)) {
        return std::nullopt;
      }
      format = chunk + 8;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (format == nullptr) return std::nullopt;
      const std::uint16_t blockAlign = Le16(format + 12);
      std::size_t bytes = std::min(size, room);
      bytes -= bytes % blockAlign;
      if (bytes == 0) return std::nullopt;
      Wave wave;
      wave.image.reserve(44 + bytes);
      wave.image.insert(wave.image.end(), {'R', 'I', 'F', 'F'});
      PutLe32(wave.image, static_cast<std::uint32_t>(36 + bytes));
      wave.image.insert(wave.image.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
      PutLe32(wave.image, 16);
      // wFormatTag, channels, rate, byte rate, block align, bits, with the byte rate recomputed.
      const std::uint32_t rate = Le32(format + 4);
      wave.image.insert(wave.image.end(), format, format + 8);
      PutLe32(wave.image, rate * blockAlign);
      wave.image.insert(wave.image.end(), format + 12, format + 16);
      wave.image.insert(wave.image.end(), {'d', 'a', 't', 'a'});
      PutLe32(wave.image, static_cast<std::uint32_t>(bytes));
      wave.image.insert(wave.image.end(), chunk + 8, chunk + 8 + bytes);
      wave.length = std::chrono::milliseconds(
          static_cast<long long>(bytes / blockAlign) * 1000 / static_cast<long long>(rate) + 1);
      return wave;
    }
    if (size > room) break;
    pos += 8 + size + (size & 1);
    if (pos > end) break;
  }
  return std::nullopt;
}

}  // namespace

Player& ThePlayer() {
  // Never freed: its worker may still be inside the system, with the image, when the process
  // ends. The end of the process stops the sound first, for a bounded time.
  static Player* const player = new Player;
  static const struct StopAtExit {
    ~StopAtExit() { player->Shutdown(kExitWait); }
  } stopAtExit;
  return *player;
}

}  // namespace win32_sound

void PlayWaveAsync(std::span<const unsigned char> wave) {
  std::optional<win32_sound::Wave> parsed = win32_sound::ParseWave(wave);
  if (!parsed) return;
  win32_sound::NoteSoundStarted();
  win32_sound::ThePlayer().Play(std::move(*parsed));
}

}  // namespace tovik
