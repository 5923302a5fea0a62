// The WAVE reader over any file: it gives a sound or none, never reads outside what it was
// given, a sound's samples are whole frames inside the input, and the canonical file written
// for it reads back as the same sound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/wave_sound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const unsigned char> input(data, size);
  const auto sound = tovik::DecodeWave(input);
  if (!sound) return 0;
  const auto& samples = sound->samples;
  if (sound->frameBytes == 0 || sound->frameBytes != sound->channels * sound->bitsPerSample / 8 ||
      samples.empty() || samples.size() % sound->frameBytes != 0 || samples.data() < data ||
      samples.data() + samples.size() > data + size) {
    std::abort();
  }
  const auto file = tovik::CanonicalWaveFile(*sound);
  const auto again = tovik::DecodeWave(file);
  if (!again || again->channels != sound->channels || again->rate != sound->rate ||
      again->bitsPerSample != sound->bitsPerSample ||
      !std::equal(again->samples.begin(), again->samples.end(), samples.begin(), samples.end())) {
    std::abort();
  }
  return 0;
}
