#include "tests/support/test_env.h"

#include <random>
#include <system_error>

namespace tovik::test {

std::filesystem::path MakeTempDirectory(const std::string& stem) {
  std::error_code error;
  const auto parent = std::filesystem::temp_directory_path(error);
  if (error) return {};
  std::random_device seed;
  std::mt19937_64 random(seed());
  // create_directory says false for a name that exists already: the next one is tried.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto path = parent / (stem + std::to_string(random() % 1000000000u));
    if (std::filesystem::create_directory(path, error)) return path;
    if (error) return {};
  }
  return {};
}

}  // namespace tovik::test
