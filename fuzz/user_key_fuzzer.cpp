// The user's key file and the sealed password line over any bytes: the first byte says whether
// there is a key file (its top bit clear) and how long it is (its low six bits), the next bytes
// are that file, the rest is a line to turn back and a password to seal. A key of the right size
// seals and opens again, also with blanks an editor left at the end, and is never rewritten; a
// key of another size is kept aside under a new name, unchanged, and a new one made; a line that
// opens carries the mark.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/password_protection.h"
#include "shell/platform/user_key.h"

namespace {

namespace fs = std::filesystem;

void Require(bool condition) {
  if (!condition) std::abort();
}

fs::path& PrivateDirectory() {
  static fs::path directory;
  return directory;
}

// The key's directory below a private data directory of our own, made once and removed at exit:
// below $TMPDIR when it is set (fuzz/run gives each run one), else on a memory file system.
fs::path KeyDirectory() {
  if (PrivateDirectory().empty()) {
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary != nullptr && temporary[0] == '/' ? temporary
                       : fs::exists("/dev/shm")                    ? "/dev/shm"
                                                                   : "/tmp";
    std::string pattern = base + "/tovik-fuzz-key.XXXXXX";
    Require(mkdtemp(pattern.data()) != nullptr);
    PrivateDirectory() = pattern;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(PrivateDirectory(), ignored);
    });
    setenv("XDG_DATA_HOME", pattern.c_str(), 1);
  }
  return PrivateDirectory() / "tovik";
}

std::string Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fs::path directory = KeyDirectory();
  const fs::path keyPath = directory / "key";
  fs::remove_all(directory);
  const bool haveKey = (data[0] & 0x80) == 0;
  const std::size_t keyBytes = std::min<std::size_t>(data[0] & 0x3F, size - 1);
  const std::string key(reinterpret_cast<const char*>(data) + 1, keyBytes);
  const std::string_view line(reinterpret_cast<const char*>(data) + 1 + keyBytes,
                              size - 1 - keyBytes);
  if (haveKey) {
    fs::create_directory(directory);
    fs::permissions(directory, fs::perms::owner_all);
    std::ofstream(keyPath, std::ios::binary) << key;
    fs::permissions(keyPath, fs::perms::owner_read | fs::perms::owner_write);
  }

  tovik::PasswordProtection& protection = tovik::UserPasswordProtection();
  if (protection.Unprotect(line)) Require(protection.IsProtected(line));

  const std::string password(line.substr(0, 254));
  std::optional<std::string> sealed = protection.Protect(password);
  if (haveKey && keyBytes != 32) {
    Require(!sealed);
    const tovik::ProtectionProblem problem = protection.LastProblem();
    Require(problem.kind == tovik::ProtectionProblem::Kind::damagedKeyReplaced);
    Require(Contents(problem.movedTo) == key);
    sealed = protection.Protect(password);
  }
  Require(sealed.has_value() && protection.IsProtected(*sealed));
  Require(protection.Unprotect(*sealed) == password);
  Require(protection.Unprotect(*sealed + " \t\r") == password);
  Require(fs::file_size(keyPath) == 32);
  if (haveKey && keyBytes == 32) Require(Contents(keyPath) == key);
  return 0;
}
