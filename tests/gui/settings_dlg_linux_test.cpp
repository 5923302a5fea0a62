// The settings dialog where only Linux has the setting: a settings file that POSIX permissions
// keep from being written, and the password key file of the Linux backend (damaged, another
// user's, no home to keep it in).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "res/resource.h"
#include "shell/platform/test_access.h"
#include "shell/platform/user_key.h"
#include "tests/gui/settings_dlg_fixture.h"
#include "tests/support/test_env.h"

namespace tovik::guitest {
namespace {

using test::Key;

constexpr uid_t kNobody = 65534;

TEST_F(SettingsDlgTest, ReadOnlyFileShowsButOkEndsTheProgramAndKeepsTheFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteSettingsFile({"pop.example.invalid", "taro", "secret pw", "15", "1"});
  const std::string before = SettingsFileBytes();
  // Root may write anything: the child becomes nobody, who may read the file but not write
  // it, and who has a key directory of its own so only the file can make the save fail.
  const auto nobodyData = dir / "nobody-data";
  std::filesystem::create_directories(nobodyData);
  ASSERT_EQ(chown(nobodyData.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(kSettingsFileName, 0444), 0);
  EXPECT_EXIT(
      {
        test::SetEnv("XDG_DATA_HOME", nobodyData.string());
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) std::exit(4);
        Steps steps;
        steps.Then(
            "the dialog", [&] { return Open(); },
            [&] {
              std::fprintf(stderr, "shown %s\n", Text(IDC_SERVER).c_str());
              test::PressKey(dialog, Key::enter);
            });
        RunUntilTheProcessEnds(steps, [&](Steps& s) { return RunDialog(s); });
      },
      ::testing::ExitedWithCode(1),
      "shown pop.example.invalid\nbox error: can't open tovik.ini; dialog shown");
  EXPECT_EQ(SettingsFileBytes(), before);
}

// What is in the key's place when OK is pressed.
struct KeyFaultCase {
  const char* name;
  std::function<void(const std::filesystem::path& key)> make;
  const char* said;       // in the box
  bool movedAsideAndNew;  // a damaged key of ours: kept aside, a new one, the next OK saves
  bool needsRoot = false;
};

void PrintTo(const KeyFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsDlgKeyFaultTest : public SettingsDlgTest,
                                public ::testing::WithParamInterface<KeyFaultCase> {};

TEST_P(SettingsDlgKeyFaultTest, SaysThePasswordCouldNotBeProtectedAndWhereTheKeyLives) {
  const KeyFaultCase& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the key to another user";
  WriteSettingsFile({"pop.example.invalid", "taro", "secret pw", "15", "1"});
  const std::string before = SettingsFileBytes();
  const auto key = dir / "data" / "tovik" / "key";
  std::filesystem::create_directories(key.parent_path());
  c.make(key);
  std::vector<std::string> boxes;
  Steps steps;
  steps
      .Then(
          "the dialog", [&] { return Open(); }, [&] { test::PressKey(dialog, Key::enter); })
      .Then(
          "the box", [] { return test::OpenMessageBoxes().size() == 1; },
          [&] {
            boxes.push_back(test::OpenMessageBoxes().at(0).text);
            EXPECT_EQ(test::OpenMessageBoxes().at(0).caption, "error");
            test::PressMessageBoxOk();
          })
      .Then(
          "the dialog still open", [&] { return test::OpenMessageBoxes().empty() && Open(); },
          [&] {
            EXPECT_EQ(SettingsFileBytes(), before);
            test::PressKey(dialog, c.movedAsideAndNew ? Key::enter : Key::escape);
          });
  EXPECT_EQ(RunDialog(steps), c.movedAsideAndNew ? IDOK : IDCANCEL);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("パスワードを保護できなかった"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find(key.string()), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find(c.said), std::string::npos) << boxes[0];
  if (c.movedAsideAndNew) {
    EXPECT_TRUE(std::filesystem::exists(key.string() + ".damaged-1", ignored_));
    EXPECT_NE(boxes[0].find(key.string() + ".damaged-1"), std::string::npos) << boxes[0];
    EXPECT_EQ(std::filesystem::file_size(key), 32u);
    const auto lines = SettingsFileLines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(UserPasswordProtection().Unprotect(lines[2]), "secret pw");
  } else {
    EXPECT_EQ(SettingsFileBytes(), before);
  }
}

void WriteBytes(const std::filesystem::path& file, std::size_t count) {
  std::ofstream(file, std::ios::binary) << std::string(count, 'k');
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsDlgKeyFaultTest,
    ::testing::Values(
        KeyFaultCase{"wrongSize", [](const auto& key) { WriteBytes(key, 5); }, "壊れていた", true},
        KeyFaultCase{"empty", [](const auto& key) { WriteBytes(key, 0); }, "壊れていた", true},
        KeyFaultCase{"directory", [](const auto& key) { std::filesystem::create_directory(key); },
                     "壊れていた", true},
        KeyFaultCase{"fifo", [](const auto& key) { ASSERT_EQ(mkfifo(key.c_str(), 0600), 0); },
                     "壊れていた", true},
        KeyFaultCase{"anotherUsers",
                     [](const auto& key) {
                       WriteBytes(key, 32);
                       ASSERT_EQ(chown(key.c_str(), kNobody, kNobody), 0);
                     },
                     "別のユーザー", false, true}),
    [](const ::testing::TestParamInfo<KeyFaultCase>& info) { return info.param.name; });

TEST_F(SettingsDlgTest, NoHomeForTheKeySaysSoAndKeepsTheDialogOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteSettingsFile({"pop.example.invalid", "taro", "secret pw", "15", "1"});
  const std::string before = SettingsFileBytes();
  // A user with no entry in the user database and no HOME: nowhere to keep a key.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(kSettingsFileName, 0666), 0);
  EXPECT_EXIT(
      {
        unsetenv("XDG_DATA_HOME");
        unsetenv("HOME");
        if (setgid(54321) != 0 || setuid(54321) != 0) std::exit(4);
        Steps steps;
        steps
            .Then(
                "the dialog", [&] { return Open(); }, [&] { test::PressKey(dialog, Key::enter); })
            .Then(
                "the box", [] { return !test::OpenMessageBoxes().empty(); },
                [&] {
                  std::fprintf(stderr, "box %s\n", test::OpenMessageBoxes().back().text.c_str());
                  test::PressMessageBoxOk();
                })
            .Then(
                "the dialog", [&] { return test::OpenMessageBoxes().empty() && Open(); },
                [&] {
                  std::fprintf(stderr, "still open\n");
                  std::exit(0);
                });
        RunDialog(steps);
        std::exit(3);
      },
      ::testing::ExitedWithCode(0),
      "box パスワードを保護できなかった.*鍵を置く場所がありません.*still open");
  EXPECT_EQ(SettingsFileBytes(), before);
}

}  // namespace
}  // namespace tovik::guitest
