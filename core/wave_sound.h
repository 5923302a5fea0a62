// Reading of RIFF WAVE files with integer PCM samples, the kind the bark is, for the players:
// one that takes the samples themselves (ALSA) and one that takes a file and must not be
// handed size fields it could read past (the Windows player).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovik {

inline constexpr std::uint16_t kMaxWaveChannels = 8;
inline constexpr std::uint32_t kMaxWaveRate = 768000;

struct WaveSound {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;                  // frames per second
  std::uint16_t bitsPerSample = 0;         // 8 (unsigned), 16, 24 or 32 (signed), little-endian
  std::uint16_t frameBytes = 0;            // channels * bitsPerSample / 8
  std::span<const unsigned char> samples;  // whole frames, at least one, inside the bytes read

  std::size_t Frames() const { return samples.size() / frameBytes; }
};

// The sound of a WAVE file: format 1 (PCM) with 8, 16, 24 or 32 bits, 1 to 8 channels, a rate
// from 1 to kMaxWaveRate, and a block size that matches them. Every size field is bounded by the
// bytes at hand: a RIFF size or a data size that runs past the end is cut to what is there
// (whole frames); other chunks are skipped. Nothing for another kind of file, for a fmt chunk
// that is short, runs past the end, comes twice or after the data, and for no whole frame.
std::optional<WaveSound> DecodeWave(std::span<const unsigned char> bytes);

// sound as a file of the plainest shape: RIFF, a 16-byte fmt chunk, the data chunk, nothing
// else; every size and the byte rate computed from the sound itself.
std::vector<unsigned char> CanonicalWaveFile(const WaveSound& sound);

}  // namespace tovik
