// What tests need of their process on every system: environment variables and a fresh
// directory of their own. The environment calls are one file per system (test_env_<os>.cpp).
#pragma once

#include <filesystem>
#include <string>

namespace tovik::test {

// Sets (or, for Unset, removes) a variable of this process's environment, seen by getenv and
// by programs started afterwards. (Windows keeps no empty variable: an empty value removes it.)
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// A new empty directory under the system's temporary directory, named stem plus a random
// suffix; empty when none could be made.
std::filesystem::path MakeTempDirectory(const std::string& stem);

}  // namespace tovik::test
