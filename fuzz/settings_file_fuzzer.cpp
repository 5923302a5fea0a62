// The settings reader over an arbitrary "./tovik.ini": LoadSettings and ReadSettingsFile in a
// private directory, with the real file store and the real password protection (its key in a
// private data directory). Whatever the file holds, every text keeps at most 254 bytes, the
// interval is whole minutes, and what ReadSettingsFile gives survives a save and a read back.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/password_protection.h"
#include "core/settings.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/user_key.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

std::string& PrivateDirectory() {
  static std::string directory;
  return directory;
}

// A directory of our own for the file and the key, made once and removed at exit: below $TMPDIR
// when it is set (fuzz/run gives each run one), else on a memory file system where there is one
// (saves sync the file).
const std::string& MakePrivateDirectory() {
  if (!PrivateDirectory().empty()) return PrivateDirectory();
  const char* temporary = std::getenv("TMPDIR");
  std::string base = temporary != nullptr && temporary[0] == '/' ? temporary
                     : std::filesystem::exists("/dev/shm")       ? "/dev/shm"
                                                                 : "/tmp";
  std::string pattern = base + "/tovik-fuzz-settings.XXXXXX";
  Require(mkdtemp(pattern.data()) != nullptr);
  PrivateDirectory() = pattern;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(PrivateDirectory(), ignored);
  });
  std::filesystem::create_directory(pattern + "/data");
  setenv("XDG_DATA_HOME", (pattern + "/data").c_str(), 1);
  tovik::SetFileStore(&tovik::SystemFileStore());
  tovik::SetPasswordProtection(&tovik::UserPasswordProtection());
  return PrivateDirectory();
}

// The settings are read from the working directory; it is the private one for one input only.
// libFuzzer reads its corpus and writes new inputs by the paths it was given, which may be
// relative to the directory the fuzzer was started in.
class InPrivateDirectory {
 public:
  InPrivateDirectory() : before_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    Require(before_ >= 0 && chdir(MakePrivateDirectory().c_str()) == 0);
  }
  ~InPrivateDirectory() {
    Require(fchdir(before_) == 0);
    close(before_);
  }
  InPrivateDirectory(const InPrivateDirectory&) = delete;
  InPrivateDirectory& operator=(const InPrivateDirectory&) = delete;

 private:
  int before_;
};

void WriteFile(const std::uint8_t* data, std::size_t size) {
  int fd = open("tovik.ini", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Require(fd >= 0);
  for (std::size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    Require(n > 0);
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

void RequireSane(const tovik::Settings& s) {
  Require(s.server.size() <= tovik::kMaxTextBytes);
  Require(s.userId.size() <= tovik::kMaxTextBytes);
  Require(s.password.size() <= tovik::kMaxTextBytes);
  // Whole minutes once line 4 was read; the default (500000 ms) is not.
  Require(s.intervalMs % 60000 == 0 || s.intervalMs == tovik::kDefaultIntervalMs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik;
  const InPrivateDirectory inside;
  WriteFile(data, size);

  theSettings = Settings{};
  LoadSettings();
  RequireSane(theSettings);
  const Settings loaded = theSettings;

  SettingsFileRead read = ReadSettingsFile();
  Require(read.status == SettingsFileStatus::ok);
  const StoredSettings& values = read.values;
  Require(values.server.size() <= kMaxTextBytes && values.userId.size() <= kMaxTextBytes &&
          values.password.size() <= kMaxTextBytes && values.intervalText.size() <= kMaxTextBytes);
  // Both readers see the same file the same way where their lines are present.
  if (!values.server.empty()) Require(values.server == loaded.server);
  if (!values.userId.empty()) Require(values.userId == loaded.userId);
  Require(values.password == loaded.password && values.barkOnMail == loaded.barkOnMail);
  // ReadSettingsFile leaves the record alone.
  Require(theSettings.server == loaded.server && theSettings.userId == loaded.userId &&
          theSettings.password == loaded.password && theSettings.intervalMs == loaded.intervalMs &&
          theSettings.barkOnMail == loaded.barkOnMail);

  // Saves are slower (the file is synced); a quarter of the inputs take the round trip.
  if (size == 0 || data[0] % 4 != 0) return 0;
  if (!WriteSettingsFile(values)) return 0;  // a value that cannot stand on a line
  RequireSane(theSettings);
  Require(theSettings.server == values.server && theSettings.userId == values.userId &&
          theSettings.password == values.password &&
          theSettings.intervalMs == IntervalMsFromText(values.intervalText) &&
          theSettings.barkOnMail == values.barkOnMail);
  SettingsFileRead again = ReadSettingsFile();
  Require(again.status == SettingsFileStatus::ok);
  Require(again.values == values);
  return 0;
}
