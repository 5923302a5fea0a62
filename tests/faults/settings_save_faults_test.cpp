// Saving the settings file when the disk is full, and when the saving process is killed at a
// random moment: the file is always the old one or the new one, whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/password_protection.h"
#include "core/settings.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/user_key.h"
#include "tests/faults/saved_records.h"
#include "tests/support/net_namespace.h"

extern char** environ;

namespace tovik {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tovik-faults.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs in the given directory, with the key there, and puts everything back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) {
    fs::create_directories(dir / "data");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    fs::current_path(dir);
    SetFileStore(&SystemFileStore());
    SetPasswordProtection(&UserPasswordProtection());
  }
  ~InDirectory() {
    fs::current_path(previous_);
    SetFileStore(nullptr);
    SetPasswordProtection(nullptr);
  }

 private:
  fs::path previous_;
};

std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Hidden files the saves left in dir beside the settings file.
int LeftoverTemporaries(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tovik.ini")) ++count;
  }
  return count;
}

// Runs body in a child process with a private mount namespace; what body returns (empty when
// all is well) comes back as the failure text.
std::string InPrivateMounts(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string failure;
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("private mounts: ") + std::strerror(errno);
    } else {
      failure = body();
    }
    (void)!::write(pipeFds[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string failure;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) failure.append(buffer, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (the child died)";
  return failure;
}

TEST(SaveOnFullDisk, FailsAndLeavesTheOldFileAndSettings) {
  if (const std::string why = fakes::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string failure = InPrivateMounts([&]() -> std::string {
    if (::mount("tovik-full", dir.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      return std::string("mount tmpfs: ") + std::strerror(errno);
    }
    InDirectory here(dir.path());
    // The old file and the key while there is room.
    if (!WriteSettingsFile(kRecordA)) return "the first save failed";
    const std::string oldBytes = ReadBytes("tovik.ini");
    // Fill every last block.
    {
      int fd = ::open("filler", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::vector<char> block(4096, 'f');
      for (int i = 0; i < 1000 && ::write(fd, block.data(), block.size()) > 0; ++i) {
      }
      for (int i = 0; i < 4096 && ::write(fd, block.data(), 1) > 0; ++i) {
      }
      ::close(fd);
    }
    if (WriteSettingsFile(kRecordB)) return "the save on a full disk reported success";
    if (ReadBytes("tovik.ini") != oldBytes) return "the old file changed";
    SettingsFileRead read = ReadSettingsFile();
    if (read.status != SettingsFileStatus::ok || !(read.values == kRecordA)) {
      return "the old file no longer reads as the old settings";
    }
    if (theSettings.server != kRecordA.server || theSettings.password != kRecordA.password ||
        theSettings.intervalMs != 300000) {
      return "the settings in memory changed";
    }
    if (LeftoverTemporaries(dir.path()) != 0) return "a temporary file was left behind";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// Starts the saver in dir; its PID, with its "ready" read (bounded).
pid_t StartSaver(const fs::path& dir, const char* mode) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = TOVIK_SETTINGS_SAVER;
  char* argv[] = {path.data(), const_cast<char*>(mode), nullptr};
  pid_t pid = -1;
  fs::path previous = fs::current_path();
  fs::current_path(dir);
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  fs::current_path(previous);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return -1;
  }
  pollfd ready{out[0], POLLIN, 0};
  char buffer[6];
  bool gotReady = ::poll(&ready, 1, 10000) == 1 && ::read(out[0], buffer, sizeof buffer) == 6;
  ::close(out[0]);
  if (!gotReady) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

TEST(SaveKilledAtRandomMoments, LeavesTheOldOrTheNewFileWhole) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  InDirectory here(dir.path());
  pid_t first = StartSaver(dir.path(), "once");
  ASSERT_GT(first, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // Saves are back to back, so any moment falls inside one; the spread covers several.
  std::uniform_int_distribution<int> delayUs(0, 8000);
  int sawA = 0, sawB = 0;
  for (int round = 0; round < 200; ++round) {
    pid_t saver = StartSaver(dir.path(), "loop");
    ASSERT_GT(saver, 0) << "round " << round;
    ::usleep(delayUs(random));
    ::kill(saver, SIGKILL);
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended before the kill, round " << round;

    const std::string bytes = ReadBytes(dir.path() / "tovik.ini");
    SettingsFileRead read = ReadSettingsFile();
    ASSERT_EQ(read.status, SettingsFileStatus::ok) << "round " << round << ", seed " << seed;
    const bool isA = read.values == kRecordA, isB = read.values == kRecordB;
    ASSERT_TRUE(isA || isB) << "torn file in round " << round << ", seed " << seed << ":\n"
                            << bytes;
    // Five whole lines, each with its CR LF.
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = bytes.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
    ASSERT_EQ(lines, 5u) << bytes;
    ASSERT_TRUE(bytes.ends_with("\r\n"));
    (isA ? sawA : sawB)++;
  }
  // Both records were seen, so the kills did land in different saves.
  EXPECT_GT(sawA, 0);
  EXPECT_GT(sawB, 0);
  // A killed save may leave its hidden temporary file; they are counted, not judged.
  RecordProperty("leftover_temporaries", LeftoverTemporaries(dir.path()));
  std::printf("seed %u: %d old-or-new A, %d B, %d leftover temporary files\n", seed, sawA, sawB,
              LeftoverTemporaries(dir.path()));
}

}  // namespace
}  // namespace tovik
