// The bark as ALSA plays it: what reaches the device, captured into a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/show_mail_state.h"
#include "tests/show_mail_state/show_mail_state_fixture.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;

TEST_F(ShowMailStateTest, BarkIsTheBuiltinSound) {
  const std::string capture = (dir_ / "bark.raw").string();
  std::ofstream(dir_ / "asound.conf", std::ios::trunc)
      << "pcm.!default { type file; slave.pcm { type null } file \"" << capture
      << "\" format \"raw\" }\n";
  WithMainWindow([&](CDialog& window) { ShowMailState(window, true); });
  ASSERT_TRUE(WaitForSoundDone(20000));
  EXPECT_EQ(fs::file_size(capture), 56540u);
}

}  // namespace
}  // namespace tovik
