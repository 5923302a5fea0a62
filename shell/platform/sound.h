// Playing a built-in sound.
#pragma once

#include <functional>
#include <span>

namespace tovik {

// Starts playing a RIFF WAVE file (PCM) in the background on the default sound device and
// returns at once; a sound still playing is replaced. The bytes are copied, so they need not
// outlive the call. Nothing is reported on failure; a file that is not a well-formed PCM wave
// is not played and leaves a playing sound alone.
void PlayWaveAsync(std::span<const unsigned char> wave);

// Starts playing the built-in wave of that number in the background and returns at once. A
// sound still playing is replaced. Nothing is reported when there is no sound device.
void PlaySoundResource(int id);

}  // namespace tovik
