// The bark on PlaySound, seen through the device call: Wine plays nothing observable, so the
// test takes the place of the one function that calls PlaySoundW and records what it was given.
// The device calls come from the player's own thread; a stop can be held inside the "system", as
// a system whose playing thread does not let go holds it.
#include "shell/platform/sound.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "res/resource.h"
#include "shell/platform/win32/sound_device_win32.h"
#include "shell/platform/win32/wide_text.h"
#include "tests/support/seams.h"

namespace tovik {

namespace {

using namespace std::chrono_literals;

struct DeviceCall {
  bool stop = false;
  std::vector<unsigned char> image;  // the RIFF image as it was at the call
  bool previousIntact = true;        // a stop: the image played last was whole until it returned
  bool gaveUp = false;               // a held stop that was never let go
};

std::mutex callsMutex;
std::condition_variable callsChanged;
std::vector<DeviceCall> calls;
bool holdStops = false;  // a stop waits inside the "system" until let go (10 s at most)
bool inStop = false;
const unsigned char* lastPlayed = nullptr;
std::vector<unsigned char> lastPlayedCopy;

std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

// Takes the place of the library's PlayOnDevice in this test program.
bool win32::PlayOnDevice(const void* wave) {
  std::unique_lock lock(callsMutex);
  DeviceCall call;
  if (wave == nullptr) {
    call.stop = true;
    if (holdStops) {
      inStop = true;
      callsChanged.notify_all();
      call.gaveUp = !callsChanged.wait_for(lock, 10s, [] { return !holdStops; });
      inStop = false;
    }
    if (lastPlayed != nullptr) {
      call.previousIntact = std::equal(lastPlayedCopy.begin(), lastPlayedCopy.end(), lastPlayed);
    }
    lastPlayed = nullptr;
  } else {
    // The image must be whole as its own size fields say: RIFF size + 8 bytes.
    const auto* bytes = static_cast<const unsigned char*>(wave);
    call.image.assign(bytes, bytes + 8 + Le32(bytes + 4));
    lastPlayed = bytes;
    lastPlayedCopy = call.image;
  }
  calls.push_back(std::move(call));
  callsChanged.notify_all();
  return true;
}

namespace {

std::vector<DeviceCall> TakeCalls() {
  std::lock_guard lock(callsMutex);
  return std::exchange(calls, {});
}

// The calls made once there are at least n of them (10 s at most).
std::vector<DeviceCall> TakeCallsWhen(std::size_t n) {
  std::unique_lock lock(callsMutex);
  callsChanged.wait_for(lock, 10s, [n] { return calls.size() >= n; });
  return std::exchange(calls, {});
}

void HoldStops(bool hold) {
  std::lock_guard lock(callsMutex);
  holdStops = hold;
  callsChanged.notify_all();
}

bool StuckInAStop() {
  std::lock_guard lock(callsMutex);
  return inStop;
}

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v);
  out += static_cast<char>(v >> 8);
}

std::string Chunk(const char* id, const std::string& body, std::uint32_t size) {
  std::string out(id, 4);
  Put32(out, size);
  return out + body;
}

std::string Format(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                   std::uint16_t bits) {
  std::string body;
  Put16(body, tag);
  Put16(body, channels);
  Put32(body, rate);
  Put32(body, rate * channels * bits / 8);
  Put16(body, static_cast<std::uint16_t>(channels * bits / 8));
  Put16(body, bits);
  return Chunk("fmt ", body, 16);
}

std::string Riff(const std::string& chunks, std::uint32_t size) {
  std::string out = "RIFF";
  Put32(out, size);
  return out + "WAVE" + chunks;
}

std::string Riff(const std::string& chunks) {
  return Riff(chunks, static_cast<std::uint32_t>(4 + chunks.size()));
}

std::string Samples(std::size_t bytes, char seed) {
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += static_cast<char>(seed + i * 7);
  return out;
}

void Play(const std::string& file) {
  PlayWaveAsync(std::span(reinterpret_cast<const unsigned char*>(file.data()), file.size()));
}

std::string DataOf(const std::vector<unsigned char>& image) {
  // Our image is canonical: the samples start at byte 44.
  return std::string(image.begin() + 44, image.end());
}

class Bark : public ::testing::Test {
 protected:
  void SetUp() override { TakeCalls(); }
  void TearDown() override {
    HoldStops(false);
    StopSoundAndWait();
    TakeCalls();
  }
};

TEST_F(Bark, PlaysACopyAndANewBarkStopsTheOneStillPlaying) {
  const std::string samples = Samples(8000, 1);  // half a second
  std::string file = Riff(Format(1, 1, 8000, 16) + Chunk("LIST", "abcd", 4) +
                          Chunk("data", samples, static_cast<std::uint32_t>(samples.size())));
  const unsigned before = SoundPlaysStarted();
  Play(file);
  file.assign(file.size(), '\0');  // the caller's bytes need not outlive the call
  std::vector<DeviceCall> seen = TakeCallsWhen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].stop);
  EXPECT_FALSE(seen[1].stop);
  EXPECT_EQ(DataOf(seen[1].image), samples);
  EXPECT_EQ(Le32(seen[1].image.data() + 24), 8000u);  // the rate
  Play(Riff(Format(1, 2, 22050, 8) + Chunk("data", Samples(100, 2), 100)));
  EXPECT_EQ(SoundPlaysStarted(), before + 2);
  seen = TakeCallsWhen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].stop) << "the sound playing is stopped before its image is replaced";
  EXPECT_TRUE(seen[0].previousIntact) << "the image went while the system was stopping it";
  EXPECT_EQ(DataOf(seen[1].image), Samples(100, 2));
  StopSoundAndWait();
  EXPECT_TRUE(WaitForSoundDone(0));
}

// PlaySound(NULL), and the stop inside every PlaySound, waits for the system's playing thread
// without a bound. A bark must not wait with it: it is made on the window's thread.
TEST_F(Bark, ABarkReturnsAtOnceWhileTheSystemIsStuckStoppingTheLastOne) {
  const auto wave = [](char seed) {
    return Riff(Format(1, 1, 8000, 8) + Chunk("data", Samples(64, seed), 64));
  };
  Play(wave(1));
  ASSERT_EQ(TakeCallsWhen(2).size(), 2u);
  HoldStops(true);
  Play(wave(2));  // the player's stop of wave 1 is held in the system
  {
    std::unique_lock lock(callsMutex);
    ASSERT_TRUE(callsChanged.wait_for(lock, 10s, [] { return inStop; }));
  }
  Play(wave(3));
  Play(wave(4));  // replaces 3, which is still waiting
  EXPECT_TRUE(StuckInAStop()) << "a bark waited for the system to stop the last one";
  HoldStops(false);
  const std::vector<DeviceCall> seen = TakeCallsWhen(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[0].stop);
  EXPECT_FALSE(seen[0].gaveUp);
  EXPECT_TRUE(seen[0].previousIntact) << "the image went while the system was stopping it";
  EXPECT_EQ(DataOf(seen[1].image), Samples(64, 2));
  EXPECT_TRUE(seen[2].stop);
  EXPECT_TRUE(seen[2].previousIntact);
  EXPECT_EQ(DataOf(seen[3].image), Samples(64, 4));
  EXPECT_TRUE(WaitForSoundDone(10000));
}

TEST_F(Bark, ADataSizePastTheEndIsCutToTheWholeFramesThere) {
  // 16-bit stereo: 4-byte frames; 1001 bytes are there, the header claims a megabyte.
  const std::string there = Samples(1001, 3);
  Play(Riff(Format(1, 2, 44100, 16) + Chunk("data", there, 1 << 20), 1 << 21));
  const std::vector<DeviceCall> seen = TakeCallsWhen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(DataOf(seen[1].image), there.substr(0, 1000));
}

TEST_F(Bark, AFileThatIsNoPcmWaveIsNotPlayedAndLeavesTheSoundPlayingAlone) {
  const std::string data = Chunk("data", Samples(64, 4), 64);
  const std::string cases[] = {
      "",
      "RIFF",
      Riff(data),                                           // no fmt chunk
      Riff(data + Format(1, 1, 8000, 16)),                  // fmt after the data
      Riff(Format(3, 1, 8000, 32) + data),                  // floating point
      Riff(Format(1, 0, 8000, 16) + data),                  // no channels
      Riff(Format(1, 1, 0, 16) + data),                     // no rate
      Riff(Format(1, 1, 8000, 12) + data),                  // odd sample size
      Riff(Format(1, 1, 8000, 16) + Chunk("data", "", 0)),  // no frame
      Riff(Chunk("fmt ", "short", 5000)),                   // fmt past the end
      std::string("RIFX") + Riff(data).substr(4),
  };
  Play(Riff(Format(1, 1, 8000, 8) + data));
  ASSERT_EQ(TakeCallsWhen(2).size(), 2u);
  const unsigned before = SoundPlaysStarted();
  for (const std::string& file : cases) Play(file);
  EXPECT_EQ(SoundPlaysStarted(), before);
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(Bark, TheBuiltInBarkIsAPlayableWave) {
  const unsigned before = SoundPlaysStarted();
  PlaySoundResource(IDR_BARK);
  EXPECT_EQ(SoundPlaysStarted(), before + 1);
  const std::vector<DeviceCall> seen = TakeCallsWhen(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GT(seen[1].image.size(), 44u);
}

// The program ends while a bark plays: the end of the process must not wait for the system
// without a bound. Each probe barks twice and returns from main at once.
TEST(BarkAtExit, AProgramThatBarkedEnds) {
  const char* const probes[] = {TOVIK_BARK_PROBE, TOVIK_STUCK_BARK_PROBE};
  for (const char* probe : probes) {
    SCOPED_TRACE(probe);
    const std::wstring path = win32::Widen(probe).value_or(L"");
    std::wstring line = L"\"" + path + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(::CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &process))
        << ::GetLastError();
    ::CloseHandle(process.hThread);
    const bool ended = ::WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
    if (!ended) ::TerminateProcess(process.hProcess, 9);
    ::WaitForSingleObject(process.hProcess, 5000);
    DWORD status = 1;
    ::GetExitCodeProcess(process.hProcess, &status);
    ::CloseHandle(process.hProcess);
    EXPECT_TRUE(ended) << "still running 20 s after its barks";
    EXPECT_EQ(status, 0u);
  }
}

}  // namespace
}  // namespace tovik
