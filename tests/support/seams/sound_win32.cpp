// In place of shell/platform/win32/sound_started_win32.cpp: counts the plays started and calls
// the test's hook; and what tests ask of the player.
#include <atomic>
#include <functional>
#include <mutex>

#include "shell/platform/win32/sound_player_win32.h"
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

namespace win32_sound {

void NoteSoundStarted() {
  playsStarted.fetch_add(1);
  std::function<void()> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = StartedHook();
  }
  if (hook) hook();
}

}  // namespace win32_sound

unsigned SoundPlaysStarted() {
  return playsStarted.load();
}

void StopSoundAndWait() {
  win32_sound::ThePlayer().StopAndWait(win32_sound::kStopWait);
}

bool WaitForSoundDone(unsigned timeoutMs) {
  return win32_sound::ThePlayer().WaitDone(std::chrono::milliseconds(timeoutMs));
}

void SetSoundStartedHook(std::function<void()> hook) {
  std::lock_guard lock(HookMutex());
  StartedHook() = std::move(hook);
}

}  // namespace tovik
