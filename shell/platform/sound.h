// Playing a built-in sound.
#pragma once

#include <span>

namespace tovik {

// Starts playing a RIFF WAVE file (PCM) in the background on the default sound device and
// returns at once; a sound still playing is replaced. Nothing is reported on failure.
void PlayWaveAsync(std::span<const unsigned char> wave);

// Starts playing the built-in wave of that number in the background and returns at once. A
// sound still playing is replaced. Nothing is reported when there is no sound device.
void PlaySoundResource(int id);

// Test hook: how many plays were started, and stops any playing sound and waits for the player.
unsigned SoundPlaysStarted();
void StopSoundAndWait();

}  // namespace tovik
