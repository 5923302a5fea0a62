// The count of plays started and the test's hook, the same for every system's sound seam.
#pragma once

namespace tovik::test_seams {

// Counts one play started and calls the test's hook (outside the hook's lock).
void CountSoundStarted();

}  // namespace tovik::test_seams
