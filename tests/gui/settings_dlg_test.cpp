// The settings dialog over real settings files in a directory of the test's own.
#include <filesystem>
#include <ostream>
#include <string>

#include "core/settings.h"
#include "res/resource.h"
#include "shell/platform/test_access.h"
#include "shell/platform/user_key.h"
#include "tests/gui/settings_dlg_fixture.h"

namespace tovik::guitest {
namespace {

using test::Key;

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

}  // namespace
}  // namespace tovik::guitest
