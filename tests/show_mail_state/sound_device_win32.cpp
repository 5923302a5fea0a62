#include "tests/show_mail_state/show_mail_state_fixture.h"

namespace tovik {

// The test prefix has no sound device (scripts/wine-env): plays start and end at once.
void UseSilentSoundDevice(const std::filesystem::path&) {}

void ForgetSoundDevice() {}

}  // namespace tovik
