// The settings dialog over real settings files in a directory of the test's own.
#include "shell/settings_dlg.h"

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
#include "tests/gui/gui_fixture.h"

namespace tovik::guitest {
namespace {

using test::Key;

constexpr uid_t kNobody = 65534;

class SettingsDlgTest : public GuiTest {
 protected:
  int RunDialog(Steps& steps) {
    CSettingsDlg settings;
    dialog = &settings;
    steps.Start();
    const int result = settings.DoModal();
    dialog = nullptr;
    return result;
  }

  bool Open() const { return dialog != nullptr && dialog->IsWindowVisible(); }
  CWnd* Item(int id) const { return dialog->GetDlgItem(id); }
  std::string Text(int id) const { return Item(id)->GetWindowText(); }

  // What the five controls show, as the file would hold it.
  StoredSettings Shown() const {
    return {Text(IDC_SERVER), Text(IDC_USER_ID), Text(IDC_PASSWORD), Text(IDC_INTERVAL),
            Item(IDC_BARK)->GetCheck()};
  }

  void Type(const StoredSettings& values) {
    Item(IDC_SERVER)->SetWindowText(values.server);
    Item(IDC_USER_ID)->SetWindowText(values.userId);
    Item(IDC_PASSWORD)->SetWindowText(values.password);
    Item(IDC_INTERVAL)->SetWindowText(values.intervalText);
    Item(IDC_BARK)->SetCheck(values.barkOnMail);
  }

  CSettingsDlg* dialog = nullptr;
  std::error_code ignored_;
};

const StoredSettings kInFile{"pop.example.invalid", "taro", "secret pw", "15", 1};

TEST_F(SettingsDlgTest, ShowsTheFileAndEnterWritesItBackProtected) {
  WriteSettingsFile({"pop.example.invalid", "taro", "secret pw", "15", "1"});
  Steps steps;
  steps.Then(
      "the dialog", [&] { return Open(); },
      [&] {
        EXPECT_EQ(Shown(), kInFile);
        EXPECT_TRUE(test::IsMasked(Item(IDC_PASSWORD)));
        EXPECT_TRUE(test::HasFocus(Item(IDOK)));
        test::PressKey(dialog, Key::enter);
      });
  EXPECT_EQ(RunDialog(steps), IDOK);
  const auto lines = SettingsFileLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "pop.example.invalid");
  EXPECT_EQ(lines[1], "taro");
  EXPECT_EQ(lines[2].find("secret"), std::string::npos) << lines[2];
  EXPECT_FALSE(lines[2].empty());
  EXPECT_EQ(lines[3], "15");
  EXPECT_EQ(lines[4], "1");
  EXPECT_EQ(theSettings.password, "secret pw");
  EXPECT_EQ(theSettings.intervalMs, 900000);
  EXPECT_EQ(theSettings.barkOnMail, 1);
}

TEST_F(SettingsDlgTest, EscSavesNothingWhateverWasTyped) {
  WriteSettingsFile({"pop.example.invalid", "taro", "secret pw", "15", "1"});
  const std::string before = SettingsFileBytes();
  Steps steps;
  steps.Then(
      "the dialog", [&] { return Open(); },
      [&] {
        Type({"other", "jiro", "pw2", "1", 0});
        test::PressKey(Item(IDC_INTERVAL), Key::escape);
      });
  EXPECT_EQ(RunDialog(steps), IDCANCEL);
  EXPECT_EQ(SettingsFileBytes(), before);
  EXPECT_EQ(theSettings.server, kDefaultServer);
  EXPECT_EQ(theSettings.intervalMs, kDefaultIntervalMs);
}

TEST_F(SettingsDlgTest, OkSavesWhatWasTypedAndTheNextShowHasIt) {
  WriteSettingsFile({"pop.example.invalid", "taro", "secret pw", "15", "0"});
  const std::string longServer(300, 's');
  Steps steps;
  steps.Then(
      "the dialog", [&] { return Open(); },
      [&] {
        Item(IDC_SERVER)->SetWindowText(longServer);
        Item(IDC_INTERVAL)->SetWindowText("");
        test::TypeText(Item(IDC_INTERVAL), "5 min");
        test::ClickControl(Item(IDC_BARK));
        test::ClickControl(Item(IDOK));
      });
  EXPECT_EQ(RunDialog(steps), IDOK);
  const auto lines = SettingsFileLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], std::string(kMaxTextBytes, 's'));
  EXPECT_EQ(lines[3], "5 min");
  EXPECT_EQ(lines[4], "1");
  EXPECT_EQ(theSettings.intervalMs, 300000);
  EXPECT_EQ(theSettings.barkOnMail, 1);

  Steps again;
  again.Then(
      "the dialog again", [&] { return Open(); },
      [&] {
        EXPECT_EQ(Text(IDC_INTERVAL), "5 min");
        EXPECT_EQ(Text(IDC_PASSWORD), "secret pw");
        EXPECT_EQ(Item(IDC_BARK)->GetCheck(), 1);
        test::PressKey(dialog, Key::escape);
      });
  EXPECT_EQ(RunDialog(again), IDCANCEL);
}

struct BarkCase {
  const char* line;
  int shown;
};

void PrintTo(const BarkCase& c, std::ostream* os) {
  *os << "line '" << c.line << "'";
}

class SettingsDlgBarkTest : public SettingsDlgTest,
                            public ::testing::WithParamInterface<BarkCase> {};

TEST_P(SettingsDlgBarkTest, TheBoxFollowsTheFifthLineAndOkWritesItsState) {
  WriteSettingsFile({"s", "u", "p", "1", GetParam().line});
  Steps steps;
  steps.Then(
      "the dialog", [&] { return Open(); },
      [&] {
        EXPECT_EQ(Item(IDC_BARK)->GetCheck(), GetParam().shown);
        test::PressKey(dialog, Key::enter);
      });
  EXPECT_EQ(RunDialog(steps), IDOK);
  EXPECT_EQ(SettingsFileLines().at(4), std::to_string(GetParam().shown));
}

INSTANTIATE_TEST_SUITE_P(Lines, SettingsDlgBarkTest,
                         ::testing::Values(BarkCase{"0", 0}, BarkCase{"1", 1}, BarkCase{"2", 1},
                                           BarkCase{"-1", 1}, BarkCase{"", 0}),
                         [](const ::testing::TestParamInfo<BarkCase>& info) {
                           return "line" + std::to_string(info.index);
                         });

TEST_F(SettingsDlgTest, EveryShowWindowRefillsAllFiveControlsFromTheFile) {
  WriteSettingsFile({"pop.example.invalid", "taro", "secret pw", "15", "1"});
  const StoredSettings changed{"other.example.invalid", "hanako", "pw 2", "7 min", 0};
  Steps steps;
  steps.Then(
      "the dialog", [&] { return Open(); },
      [&] {
        Type({"typed", "typed", "typed", "typed", 0});
        WriteSettingsFile({"other.example.invalid", "hanako", "pw 2", "7 min", "0"});
        Message hide{Msg::ShowWindow, 0, 0};
        dialog->Dispatch(hide);
        EXPECT_EQ(Shown(), changed);
        Type({"typed", "typed", "typed", "typed", 1});
        WriteSettingsFile({"pop.example.invalid", "taro", "secret pw", "15", "1"});
        Message show{Msg::ShowWindow, 1, 0};
        dialog->Dispatch(show);
        EXPECT_EQ(Shown(), kInFile);
        test::PressKey(dialog, Key::escape);
      });
  EXPECT_EQ(RunDialog(steps), IDCANCEL);
}

TEST_F(SettingsDlgTest, NoFileShowsTheSettingsInUseAndOkCreatesTheFile) {
  theSettings.intervalMs = 3 * 60000;
  Steps steps;
  steps.Then(
      "the dialog", [&] { return Open(); },
      [&] {
        EXPECT_EQ(Shown(), (StoredSettings{kDefaultServer, kDefaultUserId, "", "3", 0}));
        test::PressKey(dialog, Key::enter);
      });
  EXPECT_EQ(RunDialog(steps), IDOK);
  const auto lines = SettingsFileLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], kDefaultServer);
  EXPECT_EQ(lines[1], kDefaultUserId);
  EXPECT_EQ(lines[3], "3");
  EXPECT_EQ(lines[4], "0");
}

TEST_F(SettingsDlgTest, UntouchedFieldsKeepTheirBytesEditedOnesAreSavedAsTyped) {
  // A hand edit in other encodings: a Latin-1 user ID, a Shift-JIS clear password, a Latin-1
  // server that the user then replaces.
  const std::string latin1User = "m\xfcller";
  const std::string sjisPassword = "\x83p\x83X\x83\x8f\x81[\x83h";
  WriteSettingsFile({"pop.\xe9t\xe9.example", latin1User, sjisPassword, "15", "1"});
  Steps steps;
  steps.Then(
      "the dialog", [&] { return Open(); },
      [&] {
        Item(IDC_SERVER)->SetWindowText("");
        test::TypeText(Item(IDC_SERVER), "pop.例え.example");
        // 100 characters of three bytes each: the cap keeps 84 whole ones.
        Item(IDC_INTERVAL)->SetWindowText("");
        std::string many;
        for (int i = 0; i < 100; ++i) many += "分";
        test::TypeText(Item(IDC_INTERVAL), many);
        test::PressKey(dialog, Key::enter);
      });
  EXPECT_EQ(RunDialog(steps), IDOK);
  const auto lines = SettingsFileLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "pop.例え.example");
  EXPECT_EQ(lines[1], latin1User);
  EXPECT_EQ(UserPasswordProtection().Unprotect(lines[2]), sjisPassword);
  EXPECT_EQ(theSettings.userId, latin1User);
  EXPECT_EQ(theSettings.password, sjisPassword);
  std::string kept;
  for (int i = 0; i < 84; ++i) kept += "分";
  EXPECT_EQ(lines[3], kept);
}

// What is in the key's place when OK is pressed.
struct KeyFaultCase {
  const char* name;
  std::function<void(const std::filesystem::path& key)> make;
  const char* said;       // in the box
  bool movedAsideAndNew;  // a damaged key of ours: kept aside, a new one, the next OK saves
};

void PrintTo(const KeyFaultCase& c, std::ostream* os) {
  *os << c.name;
}

class SettingsDlgKeyFaultTest : public SettingsDlgTest,
                                public ::testing::WithParamInterface<KeyFaultCase> {};

TEST_P(SettingsDlgKeyFaultTest, SaysThePasswordCouldNotBeProtectedAndWhereTheKeyLives) {
  const KeyFaultCase& c = GetParam();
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
                     "別のユーザー", false}),
    [](const ::testing::TestParamInfo<KeyFaultCase>& info) { return info.param.name; });

// Runs in the death test's child: reports each box to stderr, presses its OK, and says so if
// the dialog's run ever returns instead of the process ending.
void RunUntilTheProcessEnds(Steps& steps, const std::function<int(Steps&)>& run) {
  steps.Then(
      "the box", [] { return !test::OpenMessageBoxes().empty(); },
      [] {
        const auto box = test::OpenMessageBoxes().back();
        const auto dialogs = test::OpenDialogs();
        std::fprintf(stderr, "box %s: %s; dialog %s\n", box.caption.c_str(), box.text.c_str(),
                     !dialogs.empty() && dialogs.back()->IsWindowVisible() ? "shown" : "hidden");
        test::PressMessageBoxOk();
      });
  run(steps);
  std::fprintf(stderr, "the dialog returned\n");
  std::exit(3);
}

TEST_F(SettingsDlgTest, UnreadableFileEndsTheProgramBeforeTheDialogShows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A directory under the file's name cannot be read, also by root.
  std::filesystem::create_directories(kSettingsFileName);
  EXPECT_EXIT(
      {
        Steps steps;
        RunUntilTheProcessEnds(steps, [&](Steps& s) { return RunDialog(s); });
      },
      ::testing::ExitedWithCode(1), "box error: can't open tovik.ini; dialog hidden");
}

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
        setenv("XDG_DATA_HOME", nobodyData.c_str(), 1);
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

TEST_F(SettingsDlgTest, NoHomeForTheKeySaysSoAndKeepsTheDialogOpen) {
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
