// The sound service on ALSA: one worker thread plays one wave at a time on the "default" PCM.
// The device is opened non-blocking and every wait is a short slice, so a new sound, a stop or
// the end of the process never waits long on a device that has stalled.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "shell/platform/sound.h"

namespace tovik {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kDeviceName[] = "default";
// Longest single wait on the device or the queue; also how late a cancel can be noticed.
constexpr int kSliceMs = 20;
// Frames per write: about 50 ms of sound, so that a replaced sound stops promptly.
constexpr unsigned kWritesPerSecond = 20;
constexpr unsigned kLatencyUs = 200000;
// Time a device may take beyond the sound's own length before the play is given up.
constexpr milliseconds kDeadlineMargin{3000};
// How long StopSoundAndWait waits for the worker to go idle.
constexpr milliseconds kStopWait{5000};
constexpr std::uint32_t kMaxRate = 768000;
constexpr std::uint16_t kMaxChannels = 8;
constexpr std::uint16_t kWaveFormatPcm = 1;

struct Wave {
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  unsigned channels = 0;
  unsigned rate = 0;
  unsigned frameBytes = 0;
  std::vector<unsigned char> samples;  // whole frames only
};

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

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

class Player {
 public:
  Player() {
    // The library prints its complaints on stderr by default; a missing device is not news.
    snd_lib_error_set_handler(IgnoreAlsaError);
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
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, kDeviceName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return;
    if (snd_pcm_set_params(pcm, wave.format, SND_PCM_ACCESS_RW_INTERLEAVED, wave.channels,
                           wave.rate, 1, kLatencyUs) == 0) {
      if (WriteAll(pcm, wave, generation)) {
        WaitPlayed(pcm, wave, generation);
      }
    }
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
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
          snd_pcm_writei(pcm, wave.samples.data() + done * wave.frameBytes, count);
      if (written > 0) {
        done += static_cast<std::size_t>(written);
      } else if (written == -EAGAIN || written == 0) {
        const int ready = snd_pcm_wait(pcm, kSliceMs);
        if (ready < 0 && !Recovered(pcm, ready)) return false;
        if (ready > 0 && snd_pcm_avail_update(pcm) == 0) Pause(milliseconds(1), generation);
      } else if (!Recovered(pcm, static_cast<int>(written))) {
        return false;
      }
    }
    return true;
  }

  // An underrun is survived by preparing again; anything else (suspend, unplug) ends the play:
  // resuming a suspended device can take unbounded time.
  static bool Recovered(snd_pcm_t* pcm, int error) {
    return error == -EPIPE && snd_pcm_prepare(pcm) == 0;
  }

  // Lets the device play what it holds, then drains it so that plugins pass on the last bits.
  void WaitPlayed(snd_pcm_t* pcm, const Wave& wave, unsigned generation) {
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED && snd_pcm_start(pcm) < 0) return;
    const Clock::time_point deadline = Deadline(wave);
    for (;;) {
      if (Cancelled(generation) || Clock::now() > deadline) return;
      if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) break;
      snd_pcm_sframes_t delay = 0;
      if (snd_pcm_delay(pcm, &delay) < 0 || delay <= 0) break;
      const auto left = milliseconds(delay * 1000 / wave.rate + 1);
      Pause(std::min(left, milliseconds(kSliceMs)), generation);
    }
    // Nothing is left to play, so this drain does not wait; plugins that buffer (a file sink)
    // pass on what they hold.
    snd_pcm_drain(pcm);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::optional<Wave> next_;
  std::atomic<bool> stopping_{false};  // written under mutex_, read without it by the worker
  bool busy_ = false;
  std::atomic<unsigned> generation_{0};
  std::thread worker_;  // last: starts after everything it uses
};

Player& ThePlayer() {
  // Destroyed at exit, which stops the sound and joins the worker.
  static Player player;
  return player;
}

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

void PlayWaveAsync(std::span<const unsigned char> wave) {
  std::optional<Wave> parsed = ParseWave(wave);
  if (!parsed) return;
  playsStarted.fetch_add(1);
  std::function<void()> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = StartedHook();
  }
  if (hook) hook();
  ThePlayer().Play(std::move(*parsed));
}

unsigned SoundPlaysStarted() {
  return playsStarted.load();
}

void StopSoundAndWait() {
  ThePlayer().StopAndWait();
}

bool WaitForSoundDone(unsigned timeoutMs) {
  return ThePlayer().WaitDone(milliseconds(timeoutMs));
}

void SetSoundStartedHook(std::function<void()> hook) {
  std::lock_guard lock(HookMutex());
  StartedHook() = std::move(hook);
}

}  // namespace tovik
