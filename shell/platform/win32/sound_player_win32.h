// Inside the sound service: the player that keeps the image the system is playing. The members
// only tests use (Stop, WaitDone) are inline, so they are not in the program.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "shell/platform/win32/sound_device_win32.h"

namespace tovik::win32_sound {

using Clock = std::chrono::steady_clock;

struct Wave {
  std::vector<unsigned char> image;  // RIFF, a 16-byte fmt chunk, the data chunk; nothing else
  std::chrono::milliseconds length{0};
};

// The image the system is playing, kept until the sound is stopped or replaced.
class Player {
 public:
  void Play(Wave wave) {
    std::lock_guard lock(mutex_);
    // Stopping first, before the old image goes: the system may still be reading it.
    win32::PlayOnDevice(nullptr);
    playing_ = std::move(wave);
    endsAt_ =
        win32::PlayOnDevice(playing_.image.data()) ? Clock::now() + playing_.length : Clock::now();
  }

  void Stop() {
    std::lock_guard lock(mutex_);
    win32::PlayOnDevice(nullptr);
    endsAt_ = Clock::now();
  }

  // The system says nothing when a sound ends; it has ended once its length has passed.
  bool WaitDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto giveUp = Clock::now() + timeout;
    while (Clock::now() < endsAt_) {
      if (Clock::now() >= giveUp) return false;
      const auto until = std::min(endsAt_, giveUp);
      lock.unlock();
      std::this_thread::sleep_until(until);
      lock.lock();
    }
    return true;
  }

  ~Player() {
    // The process may end while a sound plays: stop it before its image is freed.
    win32::PlayOnDevice(nullptr);
  }

 private:
  std::mutex mutex_;
  Wave playing_;
  Clock::time_point endsAt_{};
};

Player& ThePlayer();

// Called each time a play is started. The program's does nothing; tests link theirs in its
// place (tests/support/seams/sound_win32.cpp).
void NoteSoundStarted();

}  // namespace tovik::win32_sound
