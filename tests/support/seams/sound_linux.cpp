// In place of shell/platform/linux/sound_started_linux.cpp: counts the plays started and calls
// the test's hook; and what tests ask of the player.
#include <atomic>
#include <functional>
#include <mutex>

#include "shell/platform/linux/sound_player_linux.h"
#include "tests/support/seams.h"

namespace tovik {

namespace {

std::atomic<unsigned> playsStarted{0};

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& StartedHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

namespace alsa_sound {

void NoteSoundStarted() {
  playsStarted.fetch_add(1);
  std::function<void()> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = StartedHook();
  }
  if (hook) hook();
}

}  // namespace alsa_sound

unsigned SoundPlaysStarted() {
  return playsStarted.load();
}

void StopSoundAndWait() {
  alsa_sound::ThePlayer().StopAndWait();
}

bool WaitForSoundDone(unsigned timeoutMs) {
  return alsa_sound::ThePlayer().WaitDone(std::chrono::milliseconds(timeoutMs));
}

void SetSoundStartedHook(std::function<void()> hook) {
  std::lock_guard lock(HookMutex());
  StartedHook() = std::move(hook);
}

}  // namespace tovik
