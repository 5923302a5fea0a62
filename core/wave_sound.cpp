#include "core/wave_sound.h"

#include <algorithm>
#include <cstring>

namespace tovik {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::size_t kRiffHeaderBytes = 12;  // "RIFF", its size, "WAVE"
constexpr std::size_t kChunkHeaderBytes = 8;  // id, size
constexpr std::size_t kPcmFormatBytes = 16;

std::uint32_t Le16(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8);
}
std::uint32_t Le32(const unsigned char* p) {
  return Le16(p) | Le16(p + 2) << 16;
}
void PutLe16(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutLe32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void Put(std::vector<unsigned char>& out, const char (&id)[5]) {
  out.insert(out.end(), id, id + 4);
}

// The format of a fmt chunk's first 16 bytes; nothing for one the players cannot take.
std::optional<WaveSound> Format(const unsigned char* fmt) {
  WaveSound sound;
  const std::uint32_t tag = Le16(fmt);
  sound.channels = static_cast<std::uint16_t>(Le16(fmt + 2));
  sound.rate = Le32(fmt + 4);
  sound.frameBytes = static_cast<std::uint16_t>(Le16(fmt + 12));
  sound.bitsPerSample = static_cast<std::uint16_t>(Le16(fmt + 14));
  const std::uint32_t bits = sound.bitsPerSample;
  if (tag != kFormatPcm || (bits != 8 && bits != 16 && bits != 24 && bits != 32) ||
      sound.channels == 0 || sound.channels > kMaxWaveChannels || sound.rate == 0 ||
      sound.rate > kMaxWaveRate || sound.frameBytes != sound.channels * (bits / 8)) {
    return std::nullopt;
  }
  return sound;
}

}  // namespace

std::optional<WaveSound> DecodeWave(std::span<const unsigned char> bytes) {
  if (bytes.size() < kRiffHeaderBytes || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  // The RIFF size counts "WAVE" too: a smaller one would put the end before the first chunk.
  const std::size_t end = 8 + std::min<std::size_t>(Le32(bytes.data() + 4), bytes.size() - 8);
  if (end < kRiffHeaderBytes) return std::nullopt;
  std::optional<WaveSound> sound;
  std::size_t pos = kRiffHeaderBytes;
  while (end - pos >= kChunkHeaderBytes) {
    const unsigned char* chunk = bytes.data() + pos;
    const std::size_t size = Le32(chunk + 4);
    const std::size_t room = end - pos - kChunkHeaderBytes;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < kPcmFormatBytes || size > room || sound) return std::nullopt;
      sound = Format(chunk + kChunkHeaderBytes);
      if (!sound) return std::nullopt;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!sound) return std::nullopt;
      std::size_t sampleBytes = std::min(size, room);
      sampleBytes -= sampleBytes % sound->frameBytes;
      if (sampleBytes == 0) return std::nullopt;
      sound->samples = bytes.subspan(pos + kChunkHeaderBytes, sampleBytes);
      return sound;
    }
    if (size > room) break;
    // Chunks start on even offsets: an odd-sized one is followed by a pad byte.
    pos += kChunkHeaderBytes + size + (size & 1);
    if (pos > end) break;
  }
  return std::nullopt;
}

std::vector<unsigned char> CanonicalWaveFile(const WaveSound& sound) {
  const auto sampleBytes = static_cast<std::uint32_t>(sound.samples.size());
  std::vector<unsigned char> file;
  file.reserve(kRiffHeaderBytes + 2 * kChunkHeaderBytes + kPcmFormatBytes + sampleBytes);
  Put(file, "RIFF");
  PutLe32(file, 4 + 2 * kChunkHeaderBytes + kPcmFormatBytes + sampleBytes);
  Put(file, "WAVE");
  Put(file, "fmt ");
  PutLe32(file, kPcmFormatBytes);
  PutLe16(file, kFormatPcm);
  PutLe16(file, sound.channels);
  PutLe32(file, sound.rate);
  PutLe32(file, sound.rate * sound.frameBytes);
  PutLe16(file, sound.frameBytes);
  PutLe16(file, sound.bitsPerSample);
  Put(file, "data");
  PutLe32(file, sampleBytes);
  file.insert(file.end(), sound.samples.begin(), sound.samples.end());
  return file;
}

}  // namespace tovik
