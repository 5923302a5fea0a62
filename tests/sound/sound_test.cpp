// The player on ALSA's own plugins: what reaches the default device, byte for byte.
#include "shell/platform/sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/sound/alsa_capture.h"
#include "tests/support/seams.h"

namespace tovik {
namespace {

using Bytes = std::vector<unsigned char>;
using testing::AlsaCapture;
using testing::MakeWave;
using testing::PutLe32;
using testing::Samples;
using testing::WaveSpec;

WaveSpec Mono8(std::size_t count) {
  return WaveSpec{.samples = Samples(count, 0x10, 7)};
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr std::size_t kToEnd = SIZE_MAX;

// The bytes [from, to) of each piece of wave, one after the other (to kToEnd: up to its end).
// Byte by byte: GCC 12 at -O3 takes a range insert after a 12-byte vector for an overflow.
Bytes Pieces(const Bytes& wave, std::initializer_list<std::pair<std::size_t, std::size_t>> pieces) {
  Bytes out;
  for (auto [from, to] : pieces) {
    to = std::min(to, wave.size());
    for (std::size_t i = from; i < to; ++i) out.push_back(wave[i]);
  }
  return out;
}

struct WaveCase {
  std::string name;
  std::function<Bytes()> file;
  std::function<Bytes()> played;  // what the device receives; empty: not played at all
  friend void PrintTo(const WaveCase& c, std::ostream* out) { *out << c.name; }
};

const Bytes kNothing;

const WaveCase kWaveCases[] = {
    {"Mono8Bit", [] { return MakeWave(Mono8(1001)); }, [] { return Mono8(1001).samples; }},
    {"Stereo16BitCutToWholeFrames",
     [] { return MakeWave({.channels = 2, .bits = 16, .samples = Samples(4003, 1)}); },
     [] { return Samples(4000, 1); }},
    {"Mono24Bit", [] { return MakeWave({.bits = 24, .samples = Samples(300, 9)}); },
     [] { return Samples(300, 9); }},
    {"FmtWithExtensionBytes", [] { return MakeWave({.fmtSize = 18, .samples = Samples(50, 3)}); },
     [] { return Samples(50, 3); }},
    {"RiffSizePastTheEnd",
     [] {
       Bytes wave = MakeWave(Mono8(500));
       PutLe32(wave, 4, 0xfffffff0);
       return wave;
     },
     [] { return Mono8(500).samples; }},
    {"DataSizePastTheEnd",
     [] {
       Bytes wave = MakeWave(Mono8(500));
       PutLe32(wave, 40, 0x7fffffff);
       return wave;
     },
     [] { return Mono8(500).samples; }},
    {"RiffSizeEndsInsideTheData",
     [] {
       Bytes wave = MakeWave(Mono8(500));
       PutLe32(wave, 4, static_cast<std::uint32_t>(wave.size() - 8 - 100));
       return Concat(wave, Bytes(10, 0xee));  // what follows the RIFF is not sound
     },
     [] { return Samples(400, 0x10, 7); }},
    {"OddChunkBeforeFmt",
     [] {
       Bytes wave = MakeWave(Mono8(64));
       // "LIST", 3 bytes and a pad byte, right after "WAVE"
       const Bytes list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
       wave.insert(wave.begin() + 12, list.begin(), list.end());
       PutLe32(wave, 4, static_cast<std::uint32_t>(wave.size() - 8));
       return wave;
     },
     [] { return Mono8(64).samples; }},
    {"Empty", [] { return Bytes{}; }, [] { return kNothing; }},
    {"HeaderCutShort", [] { return Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A'}; },
     [] { return kNothing; }},
    {"NotRiff",
     [] {
       Bytes wave = MakeWave(Mono8(100));
       wave[3] = 'X';
       return wave;
     },
     [] { return kNothing; }},
    {"NotWave",
     [] {
       Bytes wave = MakeWave(Mono8(100));
       std::copy_n("AVI ", 4, wave.begin() + 8);
       return wave;
     },
     [] { return kNothing; }},
    {"FloatSamples",
     [] { return MakeWave({.formatTag = 3, .bits = 32, .samples = Samples(64, 0)}); },
     [] { return kNothing; }},
    {"ExtensibleFormat",
     [] { return MakeWave({.formatTag = 0xfffe, .fmtSize = 40, .samples = Samples(64, 0)}); },
     [] { return kNothing; }},
    {"TwelveBits",
     [] { return MakeWave({.bits = 12, .blockAlign = 2, .samples = Samples(64, 0)}); },
     [] { return kNothing; }},
    {"NoChannels",
     [] { return MakeWave({.channels = 0, .blockAlign = 1, .samples = Samples(64, 0)}); },
     [] { return kNothing; }},
    {"RateZero", [] { return MakeWave({.rate = 0, .samples = Samples(64, 0)}); },
     [] { return kNothing; }},
    {"BlockAlignWrong", [] { return MakeWave({.blockAlign = 3, .samples = Samples(64, 0)}); },
     [] { return kNothing; }},
    {"FmtTooShort", [] { return MakeWave({.fmtSize = 14, .samples = Samples(64, 0)}); },
     [] { return kNothing; }},
    {"FmtPastTheEnd",
     [] {
       Bytes wave = MakeWave(Mono8(64));
       PutLe32(wave, 16, 0xffffff00);
       return wave;
     },
     [] { return kNothing; }},
    {"HugeChunkBeforeFmt",
     [] {
       Bytes wave = MakeWave(Mono8(64));
       const Bytes junk = {'j', 'u', 'n', 'k', 0xff, 0xff, 0xff, 0xff};
       wave.insert(wave.begin() + 12, junk.begin(), junk.end());
       return wave;
     },
     [] { return kNothing; }},
    {"DataBeforeFmt",
     [] {
       const Bytes wave = MakeWave(Mono8(64));
       // the RIFF header, the data chunk, then the fmt chunk
       return Pieces(wave, {{0, 12}, {36, kToEnd}, {12, 36}});
     },
     [] { return kNothing; }},
    {"NoFmt",
     [] {
       return Pieces(MakeWave(Mono8(64)), {{0, 12}, {36, kToEnd}});
     },
     [] { return kNothing; }},
    {"NoData",
     [] {
       Bytes wave = MakeWave(Mono8(0));
       wave.resize(36);
       return wave;
     },
     [] { return kNothing; }},
    {"EmptyData", [] { return MakeWave(Mono8(0)); }, [] { return kNothing; }},
    {"DataShorterThanAFrame",
     [] { return MakeWave({.channels = 2, .bits = 16, .samples = Samples(3, 0)}); },
     [] { return kNothing; }},
};

class WaveFile : public ::testing::TestWithParam<WaveCase> {};

TEST_P(WaveFile, ReachesTheDeviceExactlyOrNotAtAll) {
  AlsaCapture capture;
  const Bytes file = GetParam().file();
  const Bytes played = GetParam().played();
  const unsigned before = SoundPlaysStarted();
  PlayWaveAsync(file);
  if (played.empty()) {
    EXPECT_EQ(SoundPlaysStarted(), before);
    ASSERT_TRUE(WaitForSoundDone(10000));
    EXPECT_FALSE(capture.CaptureFileExists());
    return;
  }
  EXPECT_EQ(SoundPlaysStarted(), before + 1);
  ASSERT_TRUE(WaitForSoundDone(10000));
  EXPECT_EQ(capture.Captured(), played);
}

INSTANTIATE_TEST_SUITE_P(Waves, WaveFile, ::testing::ValuesIn(kWaveCases),
                         [](const auto& info) { return info.param.name; });

TEST(Sound, PlayCopiesTheBytes) {
  AlsaCapture capture;
  Bytes file = MakeWave(Mono8(2000));
  PlayWaveAsync(file);
  std::fill(file.begin(), file.end(), 0);
  file.clear();
  file.shrink_to_fit();
  ASSERT_TRUE(WaitForSoundDone(10000));
  EXPECT_EQ(capture.Captured(), Mono8(2000).samples);
}

// The pipe holds 4 KiB and the test reads it in small bites, so the first sound is still being
// played when the second one is asked for.
TEST(Sound, NewSoundReplacesThePlayingOne) {
  AlsaCapture capture(AlsaCapture::Sink::pipe);
  constexpr std::size_t kFirst = 40000, kSecond = 10000;
  PlayWaveAsync(MakeWave({.samples = Bytes(kFirst, 'A')}));
  Bytes got;
  for (int i = 0; i < 1000 && got.size() < 100; ++i) capture.ReadPipe(got, 10);
  ASSERT_GE(got.size(), 100u);

  PlayWaveAsync(MakeWave({.samples = Bytes(kSecond, 'B')}));  // returns though the device is busy
  auto seconds = [&] { return static_cast<std::size_t>(std::count(got.begin(), got.end(), 'B')); };
  for (int i = 0; i < 3000 && seconds() < kSecond; ++i) capture.ReadPipe(got, 10);
  StopSoundAndWait();
  for (int i = 0; i < 300 && capture.ReadPipe(got, 10); ++i) {
  }

  const std::size_t firstPart = static_cast<std::size_t>(
      std::find_if(got.begin(), got.end(), [](unsigned char c) { return c != 'A'; }) - got.begin());
  EXPECT_GE(firstPart, 100u);
  EXPECT_LT(firstPart, kFirst) << "the first sound was not cut";
  EXPECT_EQ(got, Concat(Bytes(firstPart, 'A'), Bytes(kSecond, 'B')));
}

TEST(Sound, StopCutsThePlayingSound) {
  AlsaCapture capture(AlsaCapture::Sink::pipe);
  constexpr std::size_t kLength = 40000;
  PlayWaveAsync(MakeWave({.samples = Bytes(kLength, 'A')}));
  Bytes got;
  for (int i = 0; i < 1000 && got.size() < 100; ++i) capture.ReadPipe(got, 10);
  // Someone has to keep reading while the player notices the stop and closes the device.
  std::thread reader([&] {
    for (int i = 0; i < 3000 && capture.ReadPipe(got, 10); ++i) {
    }
  });
  StopSoundAndWait();
  reader.join();
  EXPECT_GE(got.size(), 100u);
  EXPECT_LT(got.size(), kLength);
}

struct DeadDevice {
  std::string name;
  std::string config;
  friend void PrintTo(const DeadDevice& d, std::ostream* out) { *out << d.name; }
};

const DeadDevice kDeadDevices[] = {
    {"NoSuchCard", "pcm.!default { type hw; card 7 }\n"},
    {"NoDefaultDevice", ""},
    {"UnknownPluginType", "pcm.!default { type nosuchplugin }\n"},
    {"FileInMissingDirectory",
     "pcm.!default { type file; slave.pcm { type null } file \"/nonexistent/dir/out.raw\" }\n"},
};

class NoDevice : public ::testing::TestWithParam<DeadDevice> {};

TEST_P(NoDevice, NothingReportedAndTheNextSoundStillPlays) {
  {
    AlsaCapture dead(GetParam().config);
    const unsigned before = SoundPlaysStarted();
    ::testing::internal::CaptureStderr();
    PlayWaveAsync(MakeWave(Mono8(800)));
    const bool done = WaitForSoundDone(10000);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(done);
    EXPECT_EQ(SoundPlaysStarted(), before + 1);
  }
  AlsaCapture capture;
  PlayWaveAsync(MakeWave(Mono8(800)));
  ASSERT_TRUE(WaitForSoundDone(10000));
  EXPECT_EQ(capture.Captured(), Mono8(800).samples);
}

INSTANTIATE_TEST_SUITE_P(Devices, NoDevice, ::testing::ValuesIn(kDeadDevices),
                         [](const auto& info) { return info.param.name; });

TEST(SoundDeathTest, ExitWithThePlayerRunningIsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        AlsaCapture capture;
        PlayWaveAsync(MakeWave(Mono8(80000)));
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tovik
