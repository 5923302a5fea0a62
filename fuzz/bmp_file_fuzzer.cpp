// The reader of the user's picture files over any file: it gives a picture or none, never
// reads outside what it was given, and a picture it gives can be looked at in every pixel of
// its first row and column.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/platform/graphics.h"

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    pattern += "/tovik-bmp-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern + "/gotmail.bmp";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
  }
  const auto bitmap = tovik::LoadBitmapFromFile(FilePath());
  if (!bitmap) return 0;
  if (bitmap->Width() <= 0 || bitmap->Height() <= 0) std::abort();
  unsigned sum = 0;
  for (int x = 0; x < bitmap->Width() && x < 4096; ++x) sum += bitmap->PixelAt(x, 0);
  for (int y = 0; y < bitmap->Height() && y < 4096; ++y) sum += bitmap->PixelAt(0, y);
  return static_cast<int>(sum & 0);
}
