// A default sound device that captures what is played, made of ALSA's own file and null
// plugins in a configuration private to the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovik::testing {

// A temporary directory whose ALSA configuration becomes the process's (ALSA_CONFIG_PATH) for
// the object's life. Set up only while the player is idle: ALSA reads the variable when it
// opens a device.
class AlsaCapture {
 public:
  enum class Sink {
    file,  // a regular file: the whole sound lands at once
    pipe,  // a named pipe that holds 4 KiB: the player goes only as fast as the test reads
  };
  explicit AlsaCapture(Sink sink = Sink::file);
  // A configuration of the test's own text instead of the capture (for devices that fail).
  explicit AlsaCapture(const std::string& config);
  ~AlsaCapture();
  AlsaCapture(const AlsaCapture&) = delete;
  AlsaCapture& operator=(const AlsaCapture&) = delete;

  // File sink: what has reached the file so far (empty when there is no file).
  std::vector<unsigned char> Captured() const;
  bool CaptureFileExists() const;

  // Pipe sink: reads what the pipe holds now, waiting at most timeoutMs for something; false
  // once every writer has closed it and it is empty.
  bool ReadPipe(std::vector<unsigned char>& into, int timeoutMs);

 private:
  void Install(const std::string& config);
  std::string dir_;
  std::string capturePath_;
  int pipeFd_ = -1;
};

// A RIFF WAVE file built field by field, so that tests can spoil any one of them.
struct WaveSpec {
  std::uint16_t formatTag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 8000;
  std::uint16_t bits = 8;
  std::uint16_t blockAlign = 0;  // 0: channels * bits / 8
  std::uint32_t fmtSize = 16;
  std::vector<unsigned char> samples;
};
std::vector<unsigned char> MakeWave(const WaveSpec& shape);
std::vector<unsigned char> Samples(std::size_t count, unsigned char first, unsigned step = 1);
void PutLe32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value);

}  // namespace tovik::testing
