/*
 * Sends what ALSA's default device is given into a file or a fifo while an AlsaCapture lives, and
 * builds WAVE data to play. The constructor writes a configuration into a new directory and names
 * it in ALSA_CONFIG_PATH, so it must run before the player opens the device. That variable belongs
 * to the whole process, so captures can't overlap. A file is read whole with Captured, a pipe bit
 * by bit with ReadPipe.
 */
#include "tests/sound/alsa_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tovik::testing {
namespace {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/tovik-sound-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

AlsaCapture::AlsaCapture(Sink sink) : dir_(MakeTempDir()), capturePath_(dir_ + "/out.raw") {
  if (sink == Sink::pipe) {
    if (mkfifo(capturePath_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Opened before the player, so that the player's open finds a reader and never waits.
    pipeFd_ = open(capturePath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipeFd_ < 0) throw std::runtime_error("open fifo failed");
    // With so small a pipe, the writer soon finds it full when the test stops reading.
    fcntl(pipeFd_, F_SETPIPE_SZ, 4096);
  }
  Install("pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" + capturePath_ +
          "\"\n  format \"raw\"\n}\n");
}

AlsaCapture::AlsaCapture(const std::string& config) : dir_(MakeTempDir()) {
  Install(config);
}

void AlsaCapture::Install(const std::string& config) {
  const std::string path = dir_ + "/asound.conf";
  std::ofstream(path) << config;
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
}

AlsaCapture::~AlsaCapture() {
  unsetenv("ALSA_CONFIG_PATH");
  if (pipeFd_ >= 0) close(pipeFd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Empty both when nothing was played and when there is no file; CaptureFileExists tells these
// apart.
std::vector<unsigned char> AlsaCapture::Captured() const {
  std::ifstream in(capturePath_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool AlsaCapture::CaptureFileExists() const {
  return std::filesystem::exists(capturePath_);
}

// False means that the writing end was closed. A timeout or a failed read returns true and adds
// nothing, so a caller's loop needs its own limit.
bool AlsaCapture::ReadPipe(std::vector<unsigned char>& into, int timeoutMs) {
  pollfd ready{pipeFd_, POLLIN, 0};
  if (poll(&ready, 1, timeoutMs) <= 0) return true;
  unsigned char buffer[4096];
  const ssize_t count = read(pipeFd_, buffer, sizeof buffer);
  if (count == 0) return false;
  if (count > 0) into.insert(into.end(), buffer, buffer + count);
  return true;
}

void PutLe32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

std::vector<unsigned char> MakeWave(const WaveSpec& shape) {
  // Zero asks for the matching value, such as 2 channels * 16 bits / 8 = 4; any other is written
  // as given, even if it contradicts the rest.
  const std::uint16_t blockAlign = shape.blockAlign != 0
                                       ? shape.blockAlign
                                       : static_cast<std::uint16_t>(shape.channels * shape.bits / 8);
  // With a fmtSize of 16 the headers take 44 bytes. Bytes of a longer format block beyond the
  // first 16 stay zero.
  std::vector<unsigned char> wave(12 + 8 + shape.fmtSize + 8 + shape.samples.size());
  std::copy_n("RIFF", 4, wave.begin());
  PutLe32(wave, 4, static_cast<std::uint32_t>(wave.size() - 8));
  std::copy_n("WAVEfmt ", 8, wave.begin() + 8);
  PutLe32(wave, 16, shape.fmtSize);
  unsigned char* fmt = wave.data() + 20;
  fmt[0] = shape.formatTag & 0xff;
  fmt[1] = shape.formatTag >> 8;
  fmt[2] = shape.channels & 0xff;
  fmt[3] = shape.channels >> 8;
  PutLe32(wave, 24, shape.rate);
  PutLe32(wave, 28, shape.rate * blockAlign);
  fmt[12] = blockAlign & 0xff;
  fmt[13] = blockAlign >> 8;
  fmt[14] = shape.bits & 0xff;
  fmt[15] = shape.bits >> 8;
  const std::size_t data = 20 + shape.fmtSize;
  std::copy_n("data", 4, wave.begin() + data);
  PutLe32(wave, data + 4, static_cast<std::uint32_t>(shape.samples.size()));
  std::copy(shape.samples.begin(), shape.samples.end(), wave.begin() + data + 8);
  return wave;
}

std::vector<unsigned char> Samples(std::size_t count, unsigned char first, unsigned step) {
  std::vector<unsigned char> samples(count);
  // The cast wraps at 256: first 250 and step 3 give 250, 253, 0, 3.
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<unsigned char>(first + i * step);
  return samples;
}

}  // namespace tovik::testing
