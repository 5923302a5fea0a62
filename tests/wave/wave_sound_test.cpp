// The WAVE reader over files built here chunk by chunk: what it takes, what it cuts to the
// bytes at hand, what it refuses; and the canonical file it writes for a player.
#include "core/wave_sound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovik {
namespace {

using Bytes = std::vector<unsigned char>;

void Le(Bytes& out, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A chunk whose size field is the body's length unless told otherwise; odd bodies get their
// pad byte.
Bytes Chunk(const char* id, const Bytes& body, std::optional<std::uint32_t> size = {}) {
  Bytes out(id, id + 4);
  Le(out, size.value_or(static_cast<std::uint32_t>(body.size())), 4);
  out.insert(out.end(), body.begin(), body.end());
  if (!size && body.size() % 2 != 0) out.push_back(0);
  return out;
}

struct Format {
  std::uint32_t tag = 1;
  std::uint32_t channels = 1;
  std::uint32_t rate = 8000;
  std::uint32_t blockAlign = 1;
  std::uint32_t bits = 8;
  std::uint32_t byteRate = 8000;
  std::size_t extra = 0;  // bytes after the 16 of PCM (a WAVEFORMATEX's cbSize and more)
};

Bytes Fmt(const Format& f) {
  Bytes body;
  Le(body, f.tag, 2);
  Le(body, f.channels, 2);
  Le(body, f.rate, 4);
  Le(body, f.byteRate, 4);
  Le(body, f.blockAlign, 2);
  Le(body, f.bits, 2);
  body.resize(body.size() + f.extra);
  return Chunk("fmt ", body);
}

Bytes Samples(std::size_t count) {
  Bytes samples;
  for (std::size_t i = 0; i < count; ++i) samples.push_back(static_cast<unsigned char>(i * 7));
  return samples;
}

// "RIFF", the size of what follows (or the one given), "WAVE" and the chunks.
Bytes Riff(const std::vector<Bytes>& chunks, std::optional<std::uint32_t> size = {}) {
  Bytes body{'W', 'A', 'V', 'E'};
  for (const Bytes& chunk : chunks) body.insert(body.end(), chunk.begin(), chunk.end());
  Bytes out{'R', 'I', 'F', 'F'};
  Le(out, size.value_or(static_cast<std::uint32_t>(body.size())), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The first size bytes in a buffer of their own, so that a read past them is a read past the
// allocation (as the sanitizer build sees it).
Bytes Cut(const Bytes& bytes, std::size_t size) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

const Format kStereo16{1, 2, 44100, 4, 16, 176400};

struct Heard {
  std::uint16_t channels;
  std::uint32_t rate;
  std::uint16_t bits;
  std::size_t sampleBytes;
};

struct Case {
  const char* what;
  Bytes file;
  std::optional<Heard> expected;
};

TEST(DecodeWave, TakesCutsAndRefusesAsTheRulesSay) {
  const Bytes ten = Samples(10);
  const Bytes data10 = Chunk("data", ten);
  const Bytes mono8 = Fmt({});
  const Case cases[] = {
      // Taken as written.
      {"8 bits, one channel", Riff({mono8, data10}), Heard{1, 8000, 8, 10}},
      {"16 bits, two channels", Riff({Fmt(kStereo16), Chunk("data", Samples(12))}),
       Heard{2, 44100, 16, 12}},
      {"24 bits, 8 channels at the highest rate",
       Riff({Fmt({1, 8, 768000, 24, 24}), Chunk("data", Samples(48))}), Heard{8, 768000, 24, 48}},
      {"32 bits", Riff({Fmt({1, 1, 1, 4, 32}), Chunk("data", Samples(8))}), Heard{1, 1, 32, 8}},
      {"the byte rate field is not looked at", Riff({Fmt({1, 1, 8000, 1, 8, 0}), data10}),
       Heard{1, 8000, 8, 10}},
      {"fmt with extension bytes", Riff({Fmt({.extra = 2}), data10}), Heard{1, 8000, 8, 10}},
      {"other chunks before and between, odd-sized ones padded",
       Riff({Chunk("LIST", Samples(3)), mono8, Chunk("fact", Samples(4)), data10}),
       Heard{1, 8000, 8, 10}},
      {"chunks after the data are not read", Riff({mono8, data10, Chunk("junk", {}, 0xFFFFFFF0)}),
       Heard{1, 8000, 8, 10}},
      // Cut to the bytes at hand, in whole frames.
      {"data size past the end of the file",
       Cut(Riff({Fmt(kStereo16), Chunk("data", Samples(16))}), 12 + 24 + 8 + 10),
       Heard{2, 44100, 16, 8}},
      {"data size field larger than what follows",
       Riff({Fmt(kStereo16), Chunk("data", Samples(6), 0xFFFFFFFF)}), Heard{2, 44100, 16, 4}},
      {"RIFF size larger than the file", Riff({mono8, data10}, 0xFFFFFFFF), Heard{1, 8000, 8, 10}},
      {"RIFF size smaller than the file: what lies past it is not the sound",
       Riff({mono8, data10}, 4 + 24 + 8 + 6), Heard{1, 8000, 8, 6}},
      // Refused.
      {"empty", {}, std::nullopt},
      {"shorter than the RIFF header", Cut(Riff({mono8, data10}), 11), std::nullopt},
      {"not RIFF",
       [&] {
         Bytes b = Riff({mono8, data10});
         b[0] = 'X';
         return b;
       }(),
       std::nullopt},
      {"RIFF but not WAVE",
       [&] {
         Bytes b = Riff({mono8, data10});
         b[8] = 'A';
         return b;
       }(),
       std::nullopt},
      // The end before the first chunk must not let the chunk header past the bytes be read.
      {"RIFF size too small to hold \"WAVE\"", Cut(Riff({mono8, data10}, 3), 14), std::nullopt},
      {"no chunks", Riff({}), std::nullopt},
      {"no data chunk", Riff({mono8}), std::nullopt},
      {"data before fmt", Riff({data10, mono8}), std::nullopt},
      {"two fmt chunks", Riff({mono8, mono8, data10}), std::nullopt},
      {"fmt shorter than 16 bytes", Riff({Chunk("fmt ", Samples(14)), data10}), std::nullopt},
      {"fmt running past the end", Cut(Riff({mono8}), 12 + 8 + 10), std::nullopt},
      {"a chunk before fmt running past the end",
       Riff({Chunk("LIST", Samples(2), 100), mono8, data10}), std::nullopt},
      {"not PCM (floating point)", Riff({Fmt({.tag = 3, .blockAlign = 4, .bits = 32}), data10}),
       std::nullopt},
      {"12 bits", Riff({Fmt({.blockAlign = 2, .bits = 12}), data10}), std::nullopt},
      {"no channels", Riff({Fmt({.channels = 0, .blockAlign = 0}), data10}), std::nullopt},
      {"9 channels", Riff({Fmt({.channels = 9, .blockAlign = 9}), data10}), std::nullopt},
      {"rate 0", Riff({Fmt({.rate = 0}), data10}), std::nullopt},
      {"rate above the highest", Riff({Fmt({.rate = 768001}), data10}), std::nullopt},
      {"block size not channels times sample size",
       Riff({Fmt({.channels = 2, .blockAlign = 4, .bits = 8}), data10}), std::nullopt},
      {"empty data", Riff({mono8, Chunk("data", {})}), std::nullopt},
      {"less than one frame of data", Riff({Fmt(kStereo16), Chunk("data", Samples(3))}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<WaveSound> sound = DecodeWave(c.file);
    ASSERT_EQ(sound.has_value(), c.expected.has_value());
    if (!sound) continue;
    EXPECT_EQ(sound->channels, c.expected->channels);
    EXPECT_EQ(sound->rate, c.expected->rate);
    EXPECT_EQ(sound->bitsPerSample, c.expected->bits);
    EXPECT_EQ(sound->frameBytes, c.expected->channels * c.expected->bits / 8);
    ASSERT_EQ(sound->samples.size(), c.expected->sampleBytes);
    // The samples are the data chunk's first bytes, in place.
    const Bytes head = Samples(c.expected->sampleBytes);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), sound->samples.begin()));
    EXPECT_GE(sound->samples.data(), c.file.data());
    EXPECT_LE(sound->samples.data() + sound->samples.size(), c.file.data() + c.file.size());
  }
}

TEST(CanonicalWaveFile, HoldsOnlyTheFormatAndTheSamplesWithSizesOfItsOwn) {
  // Extension bytes, a wrong byte rate, an odd chunk before and a data size past the end.
  const Bytes file = Riff({Chunk("LIST", Samples(3)), Fmt({1, 2, 22050, 4, 16, 1, 2}),
                           Chunk("data", Samples(10), 1000)});
  const std::optional<WaveSound> sound = DecodeWave(file);
  ASSERT_TRUE(sound);
  ASSERT_EQ(sound->samples.size(), 8u);

  Bytes expected = Riff({Fmt({1, 2, 22050, 4, 16, 88200}), Chunk("data", Samples(8))});
  EXPECT_EQ(CanonicalWaveFile(*sound), expected);

  const Bytes canonical = CanonicalWaveFile(*sound);
  const std::optional<WaveSound> again = DecodeWave(canonical);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->frameBytes, 4);
  EXPECT_EQ(again->Frames(), 2u);
  EXPECT_TRUE(std::equal(again->samples.begin(), again->samples.end(), sound->samples.begin(),
                         sound->samples.end()));
}

}  // namespace
}  // namespace tovik
