// The built-in bark, played through the default device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "res/embedded.h"
#include "res/resource.h"
#include "shell/platform/sound.h"
#include "tests/sound/alsa_capture.h"
#include "tests/support/seams.h"

namespace tovik {
namespace {

constexpr std::size_t kBarkSamples = 56540;

TEST(BarkResource, PlaysEverySampleOfTheBark) {
  const std::span<const unsigned char> wave = FindEmbeddedResource(ResourceKind::wave, IDR_BARK);
  ASSERT_GE(wave.size(), 44 + kBarkSamples);
  ASSERT_EQ(std::memcmp(wave.data() + 36, "data", 4), 0) << "expected a plain 44-byte header";
  const std::vector<unsigned char> samples(wave.begin() + 44, wave.begin() + 44 + kBarkSamples);

  testing::AlsaCapture capture;
  const unsigned before = SoundPlaysStarted();
  PlaySoundResource(IDR_BARK);
  EXPECT_EQ(SoundPlaysStarted(), before + 1);
  ASSERT_TRUE(WaitForSoundDone(20000));
  EXPECT_EQ(capture.Captured(), samples);
}

TEST(BarkResource, MissingResourcePlaysNothing) {
  testing::AlsaCapture capture;
  const unsigned before = SoundPlaysStarted();
  PlaySoundResource(IDR_BARK + 1000);
  PlaySoundResource(IDB_GOTMAIL);  // a number of another kind
  ASSERT_TRUE(WaitForSoundDone(10000));
  EXPECT_EQ(SoundPlaysStarted(), before);
  EXPECT_FALSE(capture.CaptureFileExists());
}

}  // namespace
}  // namespace tovik
