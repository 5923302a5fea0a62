// Every test runs in a fresh working directory of its own, with its own key directory.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>

#include "core/file_store.h"
#include "core/password_protection.h"
#include "core/settings.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/user_key.h"

namespace tovik {

inline void PrintTo(const Settings& s, std::ostream* os) {
  *os << "{server=\"" << s.server << "\" (" << s.server.size() << " bytes), userId=\"" << s.userId
      << "\" (" << s.userId.size() << " bytes), password=\"" << s.password
      << "\", intervalMs=" << s.intervalMs << ", barkOnMail=" << s.barkOnMail << "}";
}

inline bool operator==(const Settings& a, const Settings& b) {
  return a.server == b.server && a.userId == b.userId && a.password == b.password &&
         a.intervalMs == b.intervalMs && a.barkOnMail == b.barkOnMail;
}

inline void PrintTo(const StoredSettings& s, std::ostream* os) {
  *os << "{server=\"" << s.server << "\" (" << s.server.size() << " bytes), userId=\"" << s.userId
      << "\" (" << s.userId.size() << " bytes), password=\"" << s.password << "\", intervalText=\""
      << s.intervalText << "\", barkOnMail=" << s.barkOnMail << "}";
}

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tovik-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ / "work";
    data_ = root_ / "data";
    fs::create_directories(work_);
    previousDirectory_ = fs::current_path();
    fs::current_path(work_);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    theSettings = Settings{};
    SetFileStore(&SystemFileStore());
    SetPasswordProtection(&UserPasswordProtection());
  }

  void TearDown() override {
    fs::current_path(previousDirectory_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    SetPasswordProtection(&UserPasswordProtection());
  }

  static void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The lines of bytes, split at CR LF.
  static std::vector<std::string> CrLfLines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
      lines.push_back(bytes.substr(start, end - start));
    }
    if (start != bytes.size()) {
      lines.push_back(bytes.substr(start) + "<no CR LF>");
    }
    return lines;
  }

  // Runs body in a child process as an ordinary user (uid/gid nobody when the tests run as
  // root, else the user they run as) and returns its exit status (0 when body returned 0). The
  // child is bounded by an alarm, so a hang ends as a failure.
  static int RunAsNobody(const std::function<int()>& body) {
    return RunInChild([&] {
      if (::geteuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        return 90;
      }
      return body();
    });
  }

  static int RunInChild(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      ::_exit(body());
    }
    if (pid < 0) {
      return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  static constexpr uid_t kNobody = 65534;

  fs::path root_;
  fs::path work_;
  fs::path data_;
  fs::path previousDirectory_;
};

}  // namespace tovik
