// Inside the sound service: the player that keeps the image the system is playing. Every call
// to the system's player is made on a worker thread of the player's own: stopping a sound
// (PlaySound(NULL), also the stop inside a new PlaySound) waits, without any bound, for the
// system's own playing thread to let go, and that wait must reach neither the window thread
// nor the end of the process. The members only tests use (StopAndWait, WaitDone) are inline,
// so they are not in the program.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shell/platform/win32/sound_device_win32.h"

namespace tovik::win32_sound {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the end of the process waits for the worker to stop the sound playing.
inline constexpr milliseconds kExitWait{2000};
// How long StopSoundAndWait (tests) waits for the worker to stop the sound.
inline constexpr milliseconds kStopWait{5000};

struct Wave {
  std::vector<unsigned char> image;  // RIFF, a 16-byte fmt chunk, the data chunk; nothing else
  std::chrono::milliseconds length{0};
};

// One wave waiting at most: a bark that comes while the worker is still busy replaces the one
// waiting. The image handed to the system is freed only once the system has returned from the
// stop that ends it, on the worker; a worker stuck in the system keeps it for good.
// Never destroyed (see ThePlayer): a worker left stuck in the system at exit still finds it.
class Player {
 public:
  // Hands the wave to the worker and returns at once.
  void Play(Wave wave) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!StartWorker()) return;  // no thread, no sound
    next_ = std::move(wave);
    wake_.notify_all();
  }

  // Stops the sound playing and waits, for at most timeout, until the system has let it go.
  bool StopAndWait(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!worker_.joinable()) return true;
    next_.reset();
    stopAsked_ = true;
    wake_.notify_all();
    return idle_.wait_for(lock, timeout, [this] { return !busy_ && !stopAsked_; });
  }

  // The system says nothing when a sound ends; it has ended once its length has passed since
  // the system took it. Waits for at most timeout until every wave given has been handed over
  // and has ended. True when they have.
  bool WaitDone(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto giveUp = Clock::now() + timeout;
    for (;;) {
      const bool handedOver = !busy_ && !next_ && !stopAsked_;
      if (handedOver && Clock::now() >= endsAt_) return true;
      if (Clock::now() >= giveUp) return false;
      if (handedOver) {
        const auto until = std::min(endsAt_, giveUp);
        lock.unlock();
        std::this_thread::sleep_until(until);
        lock.lock();
      } else {
        idle_.wait_until(lock, giveUp);
      }
    }
  }

  // At the end of the process: stops the sound, waiting for at most timeout. A worker that does
  // not come back in time is left to the end of the process, with its image.
  void Shutdown(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    next_.reset();
    if (!worker_.joinable()) return;
    wake_.notify_all();
    const bool ended = idle_.wait_for(lock, timeout, [this] { return finished_; });
    lock.unlock();
    if (ended) {
      worker_.join();
    } else {
      worker_.detach();
    }
  }

 private:
  bool StartWorker() {
    if (worker_.joinable()) return true;
    try {
      worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || stopAsked_ || next_.has_value(); });
      const bool last = stopping_;
      std::optional<Wave> wave = last ? std::nullopt : std::exchange(next_, std::nullopt);
      stopAsked_ = false;
      busy_ = true;
      lock.unlock();
      // Stopping first, before the old image goes: the system may still be reading it.
      win32::PlayOnDevice(nullptr);
      Wave stopped = std::exchange(playing_, Wave{});
      bool taken = false;
      if (wave) {
        playing_ = std::move(*wave);
        taken = win32::PlayOnDevice(playing_.image.data());
      }
      lock.lock();
      endsAt_ = taken ? Clock::now() + playing_.length : Clock::now();
      busy_ = false;
      if (last) {
        finished_ = true;
        idle_.notify_all();
        return;
      }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;  // for the worker: a wave, a stop or the end
  std::condition_variable idle_;  // for waiters: the worker has done what it was given
  std::optional<Wave> next_;
  bool stopAsked_ = false;
  bool stopping_ = false;
  bool busy_ = false;
  bool finished_ = false;
  Clock::time_point endsAt_{};
  Wave playing_;  // the worker's alone
  std::thread worker_;
};

Player& ThePlayer();

// Called each time a play is started. The program's does nothing; tests link theirs in its
// place (tests/support/seams/sound_win32.cpp).
void NoteSoundStarted();

}  // namespace tovik::win32_sound
