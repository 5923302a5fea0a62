#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "settings_fixture.h"

namespace tovik {
namespace {

constexpr std::int32_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kInt32Min = std::numeric_limits<std::int32_t>::min();

struct NumberCase {
  std::string text;
  std::int32_t number;
  std::int32_t intervalMs;
};

TEST(SettingsNumbers, ReadLikeAtoiAndClampTheInterval) {
  const std::vector<NumberCase> cases = {
      {"15", 15, 900000},
      {"1", 1, 60000},
      {" 7 min", 7, 420000},
      {"\t\v\f\r 42x", 42, 42 * 60000},
      {"15 minutes", 15, 900000},
      {"05", 5, 300000},
      {"+3", 3, 180000},
      {"abc", 0, 0},
      {"", 0, 0},
      {"- 5", 0, 0},
      {"0x10", 0, 0},
      {"-1", -1, -60000},
      {"35791", 35791, 2147460000},
      {"35792", 35792, 2147460000},
      {"99999", 99999, 2147460000},
      {"-35791", -35791, -2147460000},
      {"-99999", -99999, -2147460000},
      {"2147483647", kInt32Max, 2147460000},
      {"2147483648", kInt32Max, 2147460000},
      {"-2147483648", kInt32Min, -2147460000},
      {"-2147483649", kInt32Min, -2147460000},
      {"99999999999999999999999999", kInt32Max, 2147460000},
      {"-99999999999999999999999999", kInt32Min, -2147460000},
      {"00000000000000000000000012", 12, 720000},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_EQ(ParseNumber(c.text), c.number);
    EXPECT_EQ(IntervalMsFromText(c.text), c.intervalMs);
  }
}

TEST(SettingsNumbers, StoredFromSettingsGivesWholeMinutes) {
  Settings defaults;
  StoredSettings stored = StoredFromSettings(defaults);
  EXPECT_EQ(stored, (StoredSettings{"localhost", "none", "", "8", 0}));
  Settings s{"h", "u", "p", -120000, 3};
  EXPECT_EQ(StoredFromSettings(s), (StoredSettings{"h", "u", "p", "-2", 3}));
}

// A file's bytes and what LoadSettings (starting from kBefore) and ReadSettingsFile make of it.
struct FileCase {
  std::string name;
  std::string bytes;
  Settings loaded;
  StoredSettings read;
};

const Settings kBefore{"before.example", "beforeuser", "beforepass", 123 * 60000, -4};

std::vector<FileCase> FileCases() {
  const std::string k254(254, 's');
  const std::string k253(253, 't');
  const std::string k300(300, 'u');
  const std::string k5000(5000, 'v');
  return {
      {"crlf",
       "pop.example\r\nalice\r\nsecret\r\n15\r\n1\r\n",
       {"pop.example", "alice", "secret", 900000, 1},
       {"pop.example", "alice", "secret", "15", 1}},
      {"lf",
       "pop.example\nalice\nsecret\n15\n1\n",
       {"pop.example", "alice", "secret", 900000, 1},
       {"pop.example", "alice", "secret", "15", 1}},
      {"mixed line breaks",
       "pop.example\r\nalice\nsecret\r\n15\n1\r\n",
       {"pop.example", "alice", "secret", 900000, 1},
       {"pop.example", "alice", "secret", "15", 1}},
      {"seven lines",
       "h\nu\np\n2\n0\nsixth\nseventh\n",
       {"h", "u", "p", 120000, 0},
       {"h", "u", "p", "2", 0}},
      {"bark at end without line break",
       "h\nu\np\n15\n1",
       {"h", "u", "p", 900000, 1},
       {"h", "u", "p", "15", 1}},
      {"bark 2", "h\nu\np\n15\n2\n", {"h", "u", "p", 900000, 2}, {"h", "u", "p", "15", 2}},
      {"bark beyond 32 bits",
       "h\nu\np\n15\n99999999999\n",
       {"h", "u", "p", 900000, kInt32Max},
       {"h", "u", "p", "15", kInt32Max}},
      {"bark below 32 bits",
       "h\nu\np\n15\n-99999999999\n",
       {"h", "u", "p", 900000, kInt32Min},
       {"h", "u", "p", "15", kInt32Min}},
      {"interval with leading space and unit",
       "h\nu\np\n 7 min\nx\n",
       {"h", "u", "p", 420000, 0},
       {"h", "u", "p", " 7 min", 0}},
      {"interval not a number",
       "h\nu\np\nabc\n1\n",
       {"h", "u", "p", 0, 1},
       {"h", "u", "p", "abc", 1}},
      {"interval empty", "h\nu\np\n\n1\n", {"h", "u", "p", 0, 1}, {"h", "u", "p", "", 1}},
      {"interval negative",
       "h\nu\np\n-1\n1\n",
       {"h", "u", "p", -60000, 1},
       {"h", "u", "p", "-1", 1}},
      {"interval too large",
       "h\nu\np\n99999\n1\n",
       {"h", "u", "p", 2147460000, 1},
       {"h", "u", "p", "99999", 1}},
      {"interval beyond 32 bits",
       "h\nu\np\n-99999999999\n1\n",
       {"h", "u", "p", -2147460000, 1},
       {"h", "u", "p", "-99999999999", 1}},
      {"all lines empty", "\r\n\r\n\r\n\r\n\r\n", {"", "", "", 0, 0}, {"", "", "", "", 0}},
      {"empty file", "", kBefore, {"", "", "", "", 0}},
      {"one empty line",
       "\n",
       {"", "beforeuser", "beforepass", 123 * 60000, -4},
       {"", "", "", "", 0}},
      {"two lines", "h\r\nu\r\n", {"h", "u", "beforepass", 123 * 60000, -4}, {"h", "u", "", "", 0}},
      {"four lines", "h\nu\np\n3\n", {"h", "u", "p", 180000, -4}, {"h", "u", "p", "3", 0}},
      {"last line without line break keeps its CR",
       "h\r",
       {"h\r", "beforeuser", "beforepass", 123 * 60000, -4},
       {"h\r", "", "", "", 0}},
      {"CR inside a line",
       "a\rb\nu\np\n1\n0\n",
       {"a\rb", "u", "p", 60000, 0},
       {"a\rb", "u", "p", "1", 0}},
      {"texts of 253 and 254 bytes",
       k253 + "\r\n" + k254 + "\r\n" + k254 + "\r\n" + k254 + "\r\n1\r\n",
       {k253, k254, k254, 0, 1},
       {k253, k254, k254, k254, 1}},
      {"long lines keep 254 bytes and later lines in place",
       k300 + "\r\n" + k5000 + "\r\n" + k300 + "\r\n" + k5000 + "\r\n1\r\n",
       {k300.substr(0, 254), k5000.substr(0, 254), k300.substr(0, 254), 0, 1},
       {k300.substr(0, 254), k5000.substr(0, 254), k300.substr(0, 254), k5000.substr(0, 254), 1}},
      {"numbers past the first 254 bytes are not read",
       "h\nu\np\n" + std::string(254, ' ') + "15\n" + std::string(254, ' ') + "1\n",
       {"h", "u", "p", 0, 0},
       {"h", "u", "p", std::string(254, ' '), 0}},
      {"plain-text password with bytes of any kind",
       "h\nu\n\xe6\x97\xa5 \t\x01pw\nx\n0\n",
       {"h", "u", "\xe6\x97\xa5 \t\x01pw", 0, 0},
       {"h", "u", "\xe6\x97\xa5 \t\x01pw", "x", 0}},
  };
}

TEST_F(SettingsFileTest, FileContentsGiveSettings) {
  for (const FileCase& c : FileCases()) {
    SCOPED_TRACE(c.name);
    WriteFile("tovik.ini", c.bytes);

    theSettings = kBefore;
    SettingsFileRead read = ReadSettingsFile();
    EXPECT_EQ(read.status, SettingsFileStatus::ok);
    EXPECT_EQ(read.values, c.read);
    EXPECT_EQ(theSettings, kBefore) << "ReadSettingsFile must leave theSettings alone";

    LoadSettings();
    EXPECT_EQ(theSettings, c.loaded);
    EXPECT_EQ(ReadFile("tovik.ini"), c.bytes) << "reading must not change the file";
  }
}

TEST_F(SettingsFileTest, NoFileKeepsDefaultsAndCreatesNothing) {
  LoadSettings();
  EXPECT_EQ(theSettings, (Settings{"localhost", "none", "", 500000, 0}));
  EXPECT_EQ(ReadSettingsFile().status, SettingsFileStatus::missing);
  EXPECT_TRUE(fs::is_empty(work_));
  EXPECT_FALSE(fs::exists(data_)) << "reading alone must not make a key";
}

TEST_F(SettingsFileTest, FileThatIsNotARegularFileIsUnreadable) {
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"directory", [] { fs::create_directory("tovik.ini"); }},
      // Opening a FIFO for reading would wait for a writer; it must not.
      {"fifo", [] { ASSERT_EQ(::mkfifo("tovik.ini", 0600), 0); }},
      {"link to a device", [] { fs::create_symlink("/dev/zero", "tovik.ini"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    ::alarm(30);
    theSettings = kBefore;
    EXPECT_EQ(ReadSettingsFile().status, SettingsFileStatus::unreadable);
    LoadSettings();
    EXPECT_EQ(theSettings, kBefore);
    EXPECT_FALSE(WriteSettingsFile({"h", "u", "p", "1", 1}));
    EXPECT_EQ(theSettings, kBefore);
    ::alarm(0);
    fs::remove_all("tovik.ini");
  }
}

TEST_F(SettingsFileTest, MissingAndUnreadableDifferForAnOrdinaryUser) {
  // Root reads any file, so the unreadable case runs as nobody.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  WriteFile("tovik.ini", "h\nu\np\n1\n1\n");
  ASSERT_EQ(::chmod("tovik.ini", 0), 0);
  int status = RunAsNobody([] {
    theSettings = kBefore;
    if (ReadSettingsFile().status != SettingsFileStatus::unreadable) {
      return 1;
    }
    LoadSettings();
    if (!(theSettings == kBefore)) {
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(SettingsFileTest, FileBeyondTheReadLimitIsCutThere) {
  // One enormous first line: the server keeps 254 bytes; what lies beyond the limit is not read.
  std::string bytes(kMaxSettingsFileBytes + 10, 'x');
  bytes += "\nu\np\n1\n1\n";
  WriteFile("tovik.ini", bytes);
  SettingsFileRead read = ReadSettingsFile();
  ASSERT_EQ(read.status, SettingsFileStatus::ok);
  EXPECT_EQ(read.values, (StoredSettings{std::string(254, 'x'), "", "", "", 0}));
}

}  // namespace
}  // namespace tovik
