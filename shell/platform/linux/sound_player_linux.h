// Inside the ALSA sound service: the player, one worker thread playing one wave at a time.
// For sound_linux.cpp and the tests' seams (tests/support/seams/sound_linux.cpp) only: the
// members only tests use (StopAndWait, WaitDone) are inline, so they are not in the program.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shell/platform/linux/alsa_library_linux.h"

namespace tovik::alsa_sound {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr char kDeviceName[] = "default";
// Longest single wait on the device or the queue; also how late a cancel can be noticed.
inline constexpr int kSliceMs = 20;
// Frames per write: about 50 ms of sound, so that a replaced sound stops promptly.
inline constexpr unsigned kWritesPerSecond = 20;
inline constexpr unsigned kLatencyUs = 200000;
// Time a device may take beyond the sound's own length before the play is given up.
inline constexpr milliseconds kDeadlineMargin{3000};
// How long StopSoundAndWait waits for the worker to go idle.
inline constexpr milliseconds kStopWait{5000};

struct Wave {
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  unsigned channels = 0;
  unsigned rate = 0;
  unsigned frameBytes = 0;
  std::vector<unsigned char> samples;  // whole frames only
};

inline void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

class Player {
 public:
  Player() {
    // The library prints its complaints on stderr by default; a missing device is not news.
    if (alsa_ != nullptr) alsa_->snd_lib_error_set_handler(IgnoreAlsaError);
  }

  ~Player() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      next_.reset();
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  void Play(Wave wave) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    next_ = std::move(wave);
    generation_.fetch_add(1);
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        next_.reset();  // no thread, no sound
        return;
      }
    }
    wake_.notify_all();
  }

  void StopAndWait() {
    std::unique_lock lock(mutex_);
    next_.reset();
    generation_.fetch_add(1);
    wake_.notify_all();
    idle_.wait_for(lock, kStopWait, [this] { return !busy_ && !next_; });
  }

  bool WaitDone(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, timeout, [this] { return !busy_ && !next_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || next_.has_value(); });
      if (stopping_) break;
      Wave wave = std::move(*next_);
      next_.reset();
      busy_ = true;
      const unsigned generation = generation_.load();
      lock.unlock();
      PlayOne(wave, generation);
      lock.lock();
      busy_ = false;
      idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
  }

  bool Cancelled(unsigned generation) const {
    return generation_.load() != generation || stopping_.load();
  }

  // Sleeps one slice at most, waking early when the play is cancelled.
  void Pause(milliseconds time, unsigned generation) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, time, [&] { return Cancelled(generation); });
  }

  void PlayOne(const Wave& wave, unsigned generation) {
    if (alsa_ == nullptr) return;
    snd_pcm_t* pcm = nullptr;
    if (alsa_->snd_pcm_open(&pcm, kDeviceName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
      return;
    if (alsa_->snd_pcm_set_params(pcm, wave.format, SND_PCM_ACCESS_RW_INTERLEAVED, wave.channels,
                                  wave.rate, 1, kLatencyUs) == 0) {
      if (WriteAll(pcm, wave, generation)) {
        WaitPlayed(pcm, wave, generation);
      }
    }
    alsa_->snd_pcm_drop(pcm);
    alsa_->snd_pcm_close(pcm);
  }

  Clock::time_point Deadline(const Wave& wave) const {
    const std::size_t frames = wave.samples.size() / wave.frameBytes;
    return Clock::now() + milliseconds(frames * 1000 / wave.rate) + kDeadlineMargin;
  }

  // True when every frame went to the device.
  bool WriteAll(snd_pcm_t* pcm, const Wave& wave, unsigned generation) {
    const Clock::time_point deadline = Deadline(wave);
    const std::size_t frames = wave.samples.size() / wave.frameBytes;
    const std::size_t chunk = std::max<std::size_t>(1, wave.rate / kWritesPerSecond);
    std::size_t done = 0;
    while (done < frames) {
      if (Cancelled(generation) || Clock::now() > deadline) return false;
      const std::size_t count = std::min(chunk, frames - done);
      const snd_pcm_sframes_t written =
          alsa_->snd_pcm_writei(pcm, wave.samples.data() + done * wave.frameBytes, count);
      if (written > 0) {
        done += static_cast<std::size_t>(written);
      } else if (written == -EAGAIN || written == 0) {
        const int ready = alsa_->snd_pcm_wait(pcm, kSliceMs);
        if (ready < 0 && !Recovered(pcm, ready)) return false;
        if (ready > 0 && alsa_->snd_pcm_avail_update(pcm) == 0) Pause(milliseconds(1), generation);
      } else if (!Recovered(pcm, static_cast<int>(written))) {
        return false;
      }
    }
    return true;
  }

  // An underrun is survived by preparing again; anything else (suspend, unplug) ends the play:
  // resuming a suspended device can take unbounded time.
  bool Recovered(snd_pcm_t* pcm, int error) {
    return error == -EPIPE && alsa_->snd_pcm_prepare(pcm) == 0;
  }

  // Lets the device play what it holds, then drains it so that plugins pass on the last bits.
  void WaitPlayed(snd_pcm_t* pcm, const Wave& wave, unsigned generation) {
    if (alsa_->snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && alsa_->snd_pcm_start(pcm) < 0)
      return;
    const Clock::time_point deadline = Deadline(wave);
    for (;;) {
      if (Cancelled(generation) || Clock::now() > deadline) return;
      if (alsa_->snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) break;
      snd_pcm_sframes_t delay = 0;
      if (alsa_->snd_pcm_delay(pcm, &delay) < 0 || delay <= 0) break;
      const auto left = milliseconds(delay * 1000 / wave.rate + 1);
      Pause(std::min(left, milliseconds(kSliceMs)), generation);
    }
    // Nothing is left to play, so this drain does not wait; plugins that buffer (a file sink)
    // pass on what they hold.
    alsa_->snd_pcm_drain(pcm);
  }

  const Alsa* const alsa_ = LoadedTable<Alsa>();  // null without the library
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<Wave> next_;
  std::atomic<bool> stopping_{false};  // written under mutex_, read without it by the worker
  bool busy_ = false;
  std::atomic<unsigned> generation_{0};
  std::thread worker_;  // last: starts after everything it uses
};

// The one player of the process, destroyed at exit (which stops the sound, joins the worker).
Player& ThePlayer();

// Called on the caller's thread each time a play is started. The program's does nothing
// (sound_started_linux.cpp, alone in its file); tests link one of theirs in its place.
void NoteSoundStarted();

}  // namespace tovik::alsa_sound
