// The sound service on the system's own player (PlaySound from memory, asynchronous). The wave
// is checked and copied into a canonical image of our own first, so that the player never reads
// past the bytes we were given whatever the file's size fields say. PlaySound plays one sound at
// a time; the one playing is stopped before its image is replaced, on the player's own thread.
#include <windows.h>

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "core/wave_sound.h"
#include "shell/platform/sound.h"
#include "shell/platform/win32/sound_player_win32.h"

namespace tovik {
namespace win32_sound {
namespace {

// The image the system plays: our own, whatever the file's size fields said.
std::optional<Wave> ParseWave(std::span<const unsigned char> file) {
  const std::optional<WaveSound> sound = DecodeWave(file);
  if (!sound) return std::nullopt;
  Wave wave;
  wave.image = CanonicalWaveFile(*sound);
  const auto frames = static_cast<long long>(sound->Frames());
  wave.length = std::chrono::milliseconds(frames * 1000 / sound->rate + 1);
  return wave;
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
