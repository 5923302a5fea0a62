#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace tovik {
namespace {

const StoredSettings kSaved{"pop.example", "alice", "Hunter2-secret", "15", 1};
const Settings kSavedSettings{"pop.example", "alice", "Hunter2-secret", 900000, 1};

std::set<std::string> Names(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

fs::perms Mode(const fs::path& path) {
  return fs::symlink_status(path).permissions() & fs::perms::mask;
}

struct RoundTripCase {
  std::string name;
  StoredSettings values;
  StoredSettings stored;  // what the file holds afterwards, as ReadSettingsFile gives it
  Settings settings;
};

std::vector<RoundTripCase> RoundTripCases() {
  const std::string k254(254, 'a');
  const std::string k300(300, 'b');
  const std::string p254(254, 'p');
  const std::string p300(300, 'q');
  const std::string anyBytes = "\xe6\x97\xa5\xe6\x9c\xac \t\x01\x7f\xff\r\nx\r";
  return {
      {"plain", kSaved, kSaved, kSavedSettings},
      {"interval with leading space",
       {"h", "u", "pw", " 5", 0},
       {"h", "u", "pw", " 5", 0},
       {"h", "u", "pw", 300000, 0}},
      {"interval with unit",
       {"h", "u", "pw", "5 min", 0},
       {"h", "u", "pw", "5 min", 0},
       {"h", "u", "pw", 300000, 0}},
      {"interval with leading zero",
       {"h", "u", "pw", "05", 1},
       {"h", "u", "pw", "05", 1},
       {"h", "u", "pw", 300000, 1}},
      {"everything empty", {"", "", "", "", 0}, {"", "", "", "", 0}, {"", "", "", 0, 0}},
      {"texts of 254 bytes",
       {k254, k254, p254, "35791", -7},
       {k254, k254, p254, "35791", -7},
       {k254, k254, p254, 2147460000, -7}},
      {"password of any bytes",
       {"h", "u", anyBytes, "1", 1},
       {"h", "u", anyBytes, "1", 1},
       {"h", "u", anyBytes, 60000, 1}},
      // Longer texts and line breaks inside a text would shift the later lines of the file.
      {"texts longer than 254 bytes",
       {k300, k300, p300, k300, 2},
       {k300.substr(0, 254), k300.substr(0, 254), p300.substr(0, 254), k300.substr(0, 254), 2},
       {k300.substr(0, 254), k300.substr(0, 254), p300.substr(0, 254), 0, 2}},
      {"line feed inside a text",
       {"host\nx", "user\r\ny", "p", "3\n4", 1},
       {"host", "user\r", "p", "3", 1},
       {"host", "user\r", "p", 180000, 1}},
  };
}

TEST_F(SettingsFileTest, WrittenFileReadsBackTheSame) {
  for (const RoundTripCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    theSettings = Settings{};
    ASSERT_TRUE(WriteSettingsFile(c.values));
    EXPECT_EQ(theSettings, c.settings);

    std::string bytes = ReadFile("tovik.ini");
    std::vector<std::string> lines = CrLfLines(bytes);
    ASSERT_EQ(lines.size(), 5u) << bytes;
    EXPECT_EQ(lines[0], c.stored.server);
    EXPECT_EQ(lines[1], c.stored.userId);
    EXPECT_TRUE(lines[2].starts_with(kProtectedPasswordMark)) << lines[2];
    if (c.stored.password.size() >= 6) {
      EXPECT_EQ(bytes.find(c.stored.password), std::string::npos) << "password in clear";
    }
    EXPECT_EQ(lines[3], c.stored.intervalText);
    EXPECT_EQ(lines[4], std::to_string(c.stored.barkOnMail));

    SettingsFileRead read = ReadSettingsFile();
    EXPECT_EQ(read.status, SettingsFileStatus::ok);
    EXPECT_EQ(read.values, c.stored);
    theSettings = Settings{};
    LoadSettings();
    EXPECT_EQ(theSettings, c.settings);

    EXPECT_EQ(Mode("tovik.ini"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Names(work_), std::set<std::string>{"tovik.ini"}) << "temporary file left";
  }
}

TEST_F(SettingsFileTest, SaveReplacesSevenLinesAndAnOpenModeWithFivePrivateLines) {
  WriteFile("tovik.ini", "a\nb\nc\n1\n0\nsixth\nseventh\n");
  ASSERT_EQ(::chmod("tovik.ini", 0644), 0);
  ASSERT_TRUE(WriteSettingsFile(ReadSettingsFile().values));
  std::vector<std::string> lines = CrLfLines(ReadFile("tovik.ini"));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[4], "0");
  EXPECT_EQ(Mode("tovik.ini"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsFileTest, PlainPasswordIsProtectedAtTheNextSave) {
  WriteFile("tovik.ini", "h\r\nu\r\nPlain-Password-77\r\n10\r\n0\r\n");
  LoadSettings();
  EXPECT_EQ(theSettings.password, "Plain-Password-77");

  ASSERT_TRUE(WriteSettingsFile(ReadSettingsFile().values));
  std::string bytes = ReadFile("tovik.ini");
  EXPECT_EQ(bytes.find("Plain-Password-77"), std::string::npos) << bytes;
  EXPECT_TRUE(CrLfLines(bytes)[2].starts_with(kProtectedPasswordMark));

  EXPECT_EQ(ReadSettingsFile().values.password, "Plain-Password-77");
  theSettings = Settings{};
  LoadSettings();
  EXPECT_EQ(theSettings.password, "Plain-Password-77");
}

TEST_F(SettingsFileTest, SameValuesSavedTwiceGiveDifferentLines) {
  // A fresh nonce each time: equal passwords must not be recognisable in the file.
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  std::string first = CrLfLines(ReadFile("tovik.ini"))[2];
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  EXPECT_NE(CrLfLines(ReadFile("tovik.ini"))[2], first);
  EXPECT_EQ(ReadSettingsFile().values, kSaved);
}

TEST_F(SettingsFileTest, LineProtectedWithAnotherKeyGivesEmptyPassword) {
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  // Another user: a key directory of their own, with a key of their own.
  fs::path other = root_ / "other";
  ::setenv("XDG_DATA_HOME", other.c_str(), 1);
  fs::create_directories(other / "tovik");
  WriteFile(other / "tovik" / "key", std::string(32, '\x5a'));

  LoadSettings();
  EXPECT_EQ(theSettings, (Settings{"pop.example", "alice", "", 900000, 1}));
  EXPECT_EQ(ReadSettingsFile().values, (StoredSettings{"pop.example", "alice", "", "15", 1}));

  // And with no key at all.
  fs::remove(other / "tovik" / "key");
  EXPECT_EQ(ReadSettingsFile().values.password, "");
  EXPECT_FALSE(fs::exists(other / "tovik" / "key")) << "reading must not make a key";
}

TEST_F(SettingsFileTest, DamagedProtectedLineGivesEmptyPassword) {
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  std::string good = CrLfLines(ReadFile("tovik.ini"))[2];
  std::string body = good.substr(kProtectedPasswordMark.size());
  std::string flipped = body;
  flipped[30] = flipped[30] == 'A' ? 'B' : 'A';
  const std::string mark(kProtectedPasswordMark);
  const std::vector<std::string> damaged = {
      mark,
      mark + "!!!!",
      mark + "AAAA",                           // decodes, but too short for a sealed box
      mark + body.substr(0, body.size() - 8),  // cut short
      mark + flipped,                          // one byte changed
      mark + body + "AAAA",                    // extra bytes
  };
  for (const std::string& line : damaged) {
    SCOPED_TRACE(line);
    WriteFile("tovik.ini", "h\r\nu\r\n" + line + "\r\n2\r\n1\r\n");
    theSettings = Settings{};
    LoadSettings();
    EXPECT_EQ(theSettings, (Settings{"h", "u", "", 120000, 1}));
    EXPECT_EQ(ReadSettingsFile().values, (StoredSettings{"h", "u", "", "2", 1}));
  }
  // White space an editor left at the end does not count as damage.
  WriteFile("tovik.ini", "h\nu\n" + good + " \t\n2\n1\n");
  EXPECT_EQ(ReadSettingsFile().values.password, kSaved.password);
}

TEST_F(SettingsFileTest, KeyIsMadeOncePrivateAndKept) {
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  fs::path key = data_ / "tovik" / "key";
  ASSERT_TRUE(fs::is_regular_file(key));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(Mode(key), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Mode(data_ / "tovik"), fs::perms::owner_all);
  EXPECT_EQ(Names(data_ / "tovik"), std::set<std::string>{"key"});

  std::string keyBytes = ReadFile(key);
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  EXPECT_EQ(ReadFile(key), keyBytes);
}

TEST_F(SettingsFileTest, KeyOthersMayReadIsMadePrivateAndSomeoneElsesIsRefused) {
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  fs::path key = data_ / "tovik" / "key";
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_EQ(ReadSettingsFile().values.password, kSaved.password);
  EXPECT_EQ(Mode(key), fs::perms::owner_read | fs::perms::owner_write);

  if (::geteuid() != 0) GTEST_SKIP() << "handing the key to another user needs root";
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ReadSettingsFile().values.password, "");
  theSettings = Settings{};
  EXPECT_FALSE(WriteSettingsFile(kSaved)) << "a key of another user must not seal the password";
}

TEST_F(SettingsFileTest, ProcessesMakingTheKeyAtOnceAgreeOnIt) {
  constexpr int kChildren = 8;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(60);
      ::close(gate[1]);
      char byte;
      ssize_t opened = ::read(gate[0], &byte, 1);  // returns once the parent closes the gate
      (void)opened;
      std::optional<std::string> line = UserPasswordProtection().Protect("same-secret");
      if (!line) {
        ::_exit(1);
      }
      std::ofstream out(root_ / ("line" + std::to_string(i)), std::ios::binary);
      out << *line;
      out.close();
      ::_exit(out.fail() ? 2 : 0);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int i = 0; i < kChildren; ++i) {
    std::string line = ReadFile(root_ / ("line" + std::to_string(i)));
    EXPECT_EQ(UserPasswordProtection().Unprotect(line), "same-secret") << "child " << i;
  }
  EXPECT_EQ(Names(data_ / "tovik"), std::set<std::string>{"key"});
}

TEST_F(SettingsFileTest, KeyGoesUnderHomeWithoutAnAbsoluteDataHome) {
  fs::path home = root_ / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  for (bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "relative XDG_DATA_HOME" : "no XDG_DATA_HOME");
    if (relative) {
      ::setenv("XDG_DATA_HOME", "relative/data", 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ASSERT_TRUE(WriteSettingsFile(kSaved));
    EXPECT_EQ(fs::file_size(home / ".local" / "share" / "tovik" / "key"), 32u);
    EXPECT_FALSE(fs::exists(work_ / "relative"));
    EXPECT_EQ(ReadSettingsFile().values, kSaved);
  }
}

// A home that is not there (a user whose home was never made, HOME pointing at nothing) is not
// made for the key: nothing is saved, and the box names where the key would live.
TEST_F(SettingsFileTest, KeyIsMadeOnlyBelowAHomeThatExists) {
  const fs::path home = root_ / "gone" / "home";
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", home.c_str(), 1);
  const SettingsSave save = SaveSettingsFile(kSaved);
  EXPECT_EQ(save.status, SettingsSaveStatus::passwordNotProtected);
  EXPECT_EQ(save.problem.keyPath, (home / ".local" / "share" / "tovik" / "key").string());
  EXPECT_FALSE(fs::exists(root_ / "gone"));
  EXPECT_FALSE(fs::exists("tovik.ini"));
}

TEST_F(SettingsFileTest, SaveWithoutAKeyFailsAndChangesNothing) {
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  const std::string before = ReadFile("tovik.ini");
  const StoredSettings changed{"new.example", "bob", "other", "3", 0};
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"key of the wrong size", [&] { WriteFile(data_ / "tovik" / "key", std::string(31, 'k')); }},
      {"key that is a directory",
       [&] {
         fs::remove(data_ / "tovik" / "key");
         fs::create_directory(data_ / "tovik" / "key");
       }},
      // Even root cannot make a directory below a regular file.
      {"data home that cannot be made",
       [&] {
         WriteFile(root_ / "plainfile", "x");
         ::setenv("XDG_DATA_HOME", (root_ / "plainfile" / "data").c_str(), 1);
       }},
      {"no protection installed", [] { SetPasswordProtection(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    theSettings = kSavedSettings;
    EXPECT_FALSE(WriteSettingsFile(changed));
    EXPECT_EQ(ReadFile("tovik.ini"), before);
    EXPECT_EQ(theSettings, kSavedSettings);
    EXPECT_EQ(Names(work_), std::set<std::string>{"tovik.ini"});
  }
  // A damaged key is never lost: each is kept aside (and a new key made for the next save).
  EXPECT_EQ(ReadFile(data_ / "tovik" / "key.damaged-1"), std::string(31, 'k'));
  EXPECT_TRUE(fs::is_directory(data_ / "tovik" / "key.damaged-2"));
  // Without a protection a marked line still reads as no password.
  EXPECT_EQ(ReadSettingsFile().values, (StoredSettings{"pop.example", "alice", "", "15", 1}));
}

TEST_F(SettingsFileTest, SaveThroughASymbolicLinkKeepsTheLink) {
  fs::create_directories(root_ / "dotfiles");
  WriteFile(root_ / "dotfiles" / "tovik.ini", "old\n");
  fs::create_symlink("../dotfiles/tovik.ini", "tovik.ini");
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  EXPECT_TRUE(fs::is_symlink("tovik.ini"));
  EXPECT_EQ(CrLfLines(ReadFile(root_ / "dotfiles" / "tovik.ini"))[0], "pop.example");
  EXPECT_EQ(ReadSettingsFile().values, kSaved);
}

// Root opens any file for writing, so these run as nobody in a directory nobody owns: a rename
// into that directory would succeed, so only the check that the file itself opens for writing
// keeps a read-only file from being replaced.
TEST_F(SettingsFileTest, FileThatCannotBeWrittenGivesFalseAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to nobody";
  struct Case {
    const char* name;
    const char* file;  // nullptr: no settings file
    mode_t fileMode;
    mode_t directoryMode;
  };
  const std::vector<Case> cases = {
      {"read-only file in a writable directory", "h\r\nu\r\np\r\n1\r\n1\r\n", 0444, 0755},
      {"no file, directory without write right", nullptr, 0, 0555},
  };
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(data_);
  ASSERT_EQ(::chown(data_.c_str(), kNobody, kNobody), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove("tovik.ini");
    if (c.file != nullptr) {
      WriteFile("tovik.ini", c.file);
      ASSERT_EQ(::chown("tovik.ini", kNobody, kNobody), 0);
      ASSERT_EQ(::chmod("tovik.ini", c.fileMode), 0);
    }
    ASSERT_EQ(::chown(work_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(work_.c_str(), c.directoryMode), 0);

    int status = RunAsNobody([] {
      theSettings = kSavedSettings;
      if (WriteSettingsFile({"new.example", "bob", "other", "3", 0})) {
        return 1;
      }
      if (!(theSettings == kSavedSettings)) {
        return 2;
      }
      // Nobody can protect a password here, so the failure came from the file.
      return UserPasswordProtection().Protect("x") ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
    if (c.file != nullptr) {
      EXPECT_EQ(ReadFile("tovik.ini"), c.file);
      EXPECT_EQ(Mode("tovik.ini"), static_cast<fs::perms>(c.fileMode));
    }
    EXPECT_EQ(Names(work_).size(), c.file != nullptr ? 1u : 0u);
    ASSERT_EQ(::chmod(work_.c_str(), 0755), 0);
  }
}

// A file that opens for writing in a directory where no file can be made beside it: written in
// place, flushed, private.
TEST_F(SettingsFileTest, WritableFileInADirectoryWithoutWriteRightIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to nobody";
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directories(data_);
  ASSERT_EQ(::chown(data_.c_str(), kNobody, kNobody), 0);
  WriteFile("tovik.ini", std::string(300, 'x') + "\r\nu\r\np\r\n1\r\n1\r\n");
  ASSERT_EQ(::chown("tovik.ini", kNobody, kNobody), 0);
  ASSERT_EQ(::chmod("tovik.ini", 0644), 0);
  ASSERT_EQ(::chown(work_.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(work_.c_str(), 0555), 0);
  const int status = RunAsNobody([] {
    if (!WriteSettingsFile(kSaved)) return 1;
    return ReadSettingsFile().values == kSaved && theSettings == kSavedSettings ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  const std::vector<std::string> lines = CrLfLines(ReadFile("tovik.ini"));
  ASSERT_EQ(lines.size(), 5u);  // cut to its new length: nothing of the longer old file left
  EXPECT_EQ(lines[0], "pop.example");
  EXPECT_EQ(Mode("tovik.ini"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Names(work_), std::set<std::string>{"tovik.ini"});
  ASSERT_EQ(::chmod(work_.c_str(), 0755), 0);
}

// Root saving in a world-writable directory where another user planted the settings file as a
// link to a file of root's: the link is not followed, the save is refused.
TEST_F(SettingsFileTest, LinkOfAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's link";
  WriteFile(root_ / "victim", "root's own\n");
  ASSERT_EQ(::chmod(work_.c_str(), 01777), 0);
  fs::create_symlink(root_ / "victim", "tovik.ini");
  ASSERT_EQ(::lchown("tovik.ini", kNobody, kNobody), 0);
  theSettings = kSavedSettings;
  EXPECT_FALSE(WriteSettingsFile({"new.example", "bob", "other", "3", 0}));
  EXPECT_EQ(ReadFile(root_ / "victim"), "root's own\n");
  EXPECT_TRUE(fs::is_symlink("tovik.ini"));
  EXPECT_EQ(theSettings, kSavedSettings);
  EXPECT_EQ(Names(work_), std::set<std::string>{"tovik.ini"});
  // The same link of our own is followed.
  ASSERT_EQ(::lchown("tovik.ini", 0, 0), 0);
  EXPECT_TRUE(WriteSettingsFile(kSaved));
  EXPECT_EQ(CrLfLines(ReadFile(root_ / "victim"))[0], "pop.example");
}

TEST_F(SettingsFileTest, SaveRemovesOldLeftoverTemporaryFilesOfOursOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's leftover";
  const auto age = [](const char* name, int seconds) {
    const struct timespec times[2] = {{::time(nullptr) - seconds, 0},
                                      {::time(nullptr) - seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, name, times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  for (const char* name : {".tovik.ini.Ab12Cd", ".tovik.ini.Xy98Zw", ".tovik.ini.Nob0dy",
                           ".tovik.ini.Ab12Cde", ".other.ini.Ab12Cd"}) {
    WriteFile(name, "partial");
  }
  ASSERT_EQ(::chown(".tovik.ini.Nob0dy", kNobody, kNobody), 0);
  age(".tovik.ini.Ab12Cd", 3600);
  age(".tovik.ini.Xy98Zw", 10);  // a save may still be writing it
  age(".tovik.ini.Nob0dy", 3600);
  age(".tovik.ini.Ab12Cde", 3600);
  age(".other.ini.Ab12Cd", 3600);
  ASSERT_TRUE(WriteSettingsFile(kSaved));
  EXPECT_EQ(Names(work_),
            (std::set<std::string>{"tovik.ini", ".tovik.ini.Xy98Zw", ".tovik.ini.Nob0dy",
                                   ".tovik.ini.Ab12Cde", ".other.ini.Ab12Cd"}));
}

// A full disk in the middle of a save: a small tmpfs of our own, mounted in a private mount
// namespace of a child process, filled to the last block before the save.
TEST_F(SettingsFileTest, FullDiskKeepsTheOldFileAndSettings) {
  fs::create_directories(work_ / "disk");
  constexpr int kNoNamespace = 77;
  int status = RunInChild([this] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tovik-test", (work_ / "disk").c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
      return kNoNamespace;
    }
    if (::chdir((work_ / "disk").c_str()) != 0 || !WriteSettingsFile(kSaved)) {
      return 1;
    }
    const std::string before = ReadFile("tovik.ini");
    int filler = ::open("filler", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (filler < 0) {
      return 2;
    }
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 1000 && !full; ++i) {  // 64 KiB hold 16 blocks; 1000 is plenty
      full = ::write(filler, block.data(), block.size()) < 0 && errno == ENOSPC;
    }
    ::close(filler);
    if (!full) {
      return 3;
    }
    if (WriteSettingsFile({"new.example", "bob", std::string(200, 'p'), "3", 0})) {
      return 4;
    }
    if (ReadFile("tovik.ini") != before || !(theSettings == kSavedSettings)) {
      return 5;
    }
    if (Names(".") != std::set<std::string>{"filler", "tovik.ini"}) {
      return 6;
    }
    return ReadSettingsFile().values == kSaved ? 0 : 7;
  });
  if (status == kNoNamespace) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tovik
