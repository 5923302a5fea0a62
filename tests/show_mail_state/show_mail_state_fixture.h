// What the indicator's tests share: a main window to show states in, a working directory of
// each test's own and a sound device that plays nothing (per system: sound_device_<os>.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/mail_indicator.h"
#include "core/settings.h"
#include "res/resource.h"
#include "shell/platform/framework.h"
#include "shell/platform/test_access.h"
#include "tests/support/seams.h"
#include "tests/support/test_env.h"

namespace tovik {

// Makes the default sound device one that swallows what it is given (Linux: ALSA's null
// device, set up in dir; Windows: the test prefix has no sound device at all), and forgets it.
void UseSilentSoundDevice(const std::filesystem::path& dir);
void ForgetSoundDevice();

// Runs a dialog of the main window's template modally and hands it to body once it is up;
// the run ends when body returns, or after 10 s if the dialog never shows.
inline void WithMainWindow(const std::function<void(CDialog&)>& body) {
  CDialog window(IDD_MAIN);
  // The look outlives this call when the run ends first: it shares `ended`, not the stack.
  auto ended = std::make_shared<bool>(false);
  CDialog* open = &window;
  test::When([=] { return *ended || (CDialog::TopModal() == open && open->IsWindowVisible()); },
             [=] {
               if (*ended) return;
               body(*open);
               open->EndDialog(IDOK);
             },
             std::chrono::seconds(10),
             [=] {
               ADD_FAILURE() << "the window never came up";
               open->EndDialog(IDCANCEL);
             });
  window.DoModal();
  *ended = true;
}

// Each test runs in a fresh working directory with the bark on, mailPresent as at start, and a
// default sound device that swallows what it is given.
class ShowMailStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDirectory("tovik-indicator-");
    ASSERT_FALSE(dir_.empty());
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    UseSilentSoundDevice(dir_);
    mailPresent = false;
    theSettings.barkOnMail = 1;
  }
  void TearDown() override {
    SetSoundStartedHook({});
    // No bark goes on into the next test. (Stopped, not waited for: with no device, Windows
    // says nothing of a sound's end, so the player counts its whole length, 7 s.)
    StopSoundAndWait();
    ForgetSoundDevice();
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

}  // namespace tovik
