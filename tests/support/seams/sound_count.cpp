// The count of plays started and the test's hook, behind every system's sound seam.
#include "tests/support/seams/sound_count.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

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

namespace test_seams {

void CountSoundStarted() {
  playsStarted.fetch_add(1);
  std::function<void()> hook;
  {
    std::lock_guard lock(HookMutex());
    hook = StartedHook();
  }
  if (hook) hook();
}

}  // namespace test_seams

unsigned SoundPlaysStarted() {
  return playsStarted.load();
}

void SetSoundStartedHook(std::function<void()> hook) {
  std::lock_guard lock(HookMutex());
  StartedHook() = std::move(hook);
}

}  // namespace tovik
