// The mail program: the mailto command read from the registry of the test's own Wine prefix,
// and the program started from it with no arguments.
#include "shell/platform/mailto.h"

#include <gtest/gtest.h>
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/launch_mail_program.h"
#include "shell/platform/process.h"
#include "shell/platform/win32/wide_text.h"
#include "tests/win32/win32_test_support.h"

namespace tovik {

// Declared in process.h where programs start others with arguments.
bool SpawnNoWait(const std::string& path, const std::vector<std::string>& arguments);

namespace {

using namespace std::chrono_literals;
using win32::Narrow;
using win32test::ScratchFolder;

constexpr wchar_t kCommandKey[] = L"mailto\\shell\\open\\command";

// Sets the registered mailto command for one test and puts the prefix's own back afterwards.
class RegisteredCommand {
 public:
  RegisteredCommand() {
    std::wstring value(8192, L'\0');
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    DWORD type = 0;
    if (::RegGetValueW(HKEY_CLASSES_ROOT, kCommandKey, nullptr, RRF_RT_ANY | RRF_NOEXPAND, &type,
                       value.data(), &bytes) == ERROR_SUCCESS) {
      value.resize(bytes / sizeof(wchar_t));
      while (!value.empty() && value.back() == L'\0') value.pop_back();
      saved_ = value;
      savedType_ = type;
    }
  }
  ~RegisteredCommand() {
    if (saved_) {
      Set(*saved_, savedType_);
    } else {
      Remove();
    }
  }
  bool Set(const std::wstring& command, DWORD type = REG_SZ) {
    return ::RegSetKeyValueW(HKEY_CLASSES_ROOT, kCommandKey, nullptr, type, command.c_str(),
                             static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) ==
           ERROR_SUCCESS;
  }
  void Remove() { ::RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kCommandKey, nullptr); }

 private:
  std::optional<std::wstring> saved_;
  DWORD savedType_ = REG_SZ;
};

// The text in double quotes (built by appending: GCC 12 at -O3 warns falsely on "\"" + text).
std::string Quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  return out.append(1, '"').append(text).append(1, '"');
}
std::wstring Quoted(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size() + 2);
  return out.append(1, L'"').append(text).append(1, L'"');
}

std::wstring ProbePath() {
  return win32::Widen(TOVIK_SPAWNED_PROBE).value_or(L"");
}

// A copy of the probe program at folder\relative (folders made as needed).
std::wstring PlaceProgram(const ScratchFolder& folder, const std::wstring& relative) {
  std::wstring path = folder.path();
  for (std::size_t start = 0;;) {
    const std::size_t slash = relative.find(L'\\', start);
    if (slash == std::wstring::npos) break;
    ::CreateDirectoryW((folder.path() + L"\\" + relative.substr(0, slash)).c_str(), nullptr);
    start = slash + 1;
  }
  path += L"\\" + relative;
  EXPECT_TRUE(::CopyFileW(ProbePath().c_str(), path.c_str(), FALSE)) << Narrow(path);
  return path;
}

// The probe's record of how it was started, once it has run (bounded wait).
std::optional<std::string> WaitForRun(const ScratchFolder& folder, const std::wstring& program) {
  const std::wstring marker = program + L".ran";
  const std::wstring name = marker.substr(folder.path().size() + 1);
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (::GetFileAttributesW(marker.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    std::this_thread::sleep_for(50ms);  // let it finish writing
    return folder.Read(name);
  }
  return std::nullopt;
}

TEST(MailtoCommand, QuotedUnquotedExpandedAndSearched) {
  ScratchFolder folder;
  RegisteredCommand registered;
  const std::wstring spaced = PlaceProgram(folder, L"Mail Program\\mail prog.exe");
  const std::wstring japanese = PlaceProgram(folder, L"メール\\メーラー.exe");
  const std::string quoted = Quoted(Narrow(spaced));
  ::SetEnvironmentVariableW(L"TOVIK_TEST_FOLDER", folder.path().c_str());

  struct Case {
    std::wstring registered;
    DWORD type;
    std::string expected;
  };
  const Case cases[] = {
      {Quoted(spaced) + L" \"%1\"", REG_SZ, quoted + " \"%1\""},
      {L"  " + Quoted(spaced), REG_SZ, quoted},
      {spaced + L" %1", REG_SZ, quoted + " %1"},
      {spaced.substr(0, spaced.size() - 4) + L" -compose %1", REG_SZ, quoted + " -compose %1"},
      {L"\"%TOVIK_TEST_FOLDER%\\Mail Program\\mail prog.exe\" %1", REG_EXPAND_SZ, quoted + " %1"},
      {Quoted(japanese) + L" %1", REG_SZ, Quoted(Narrow(japanese)) + " %1"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(registered.Set(c.registered, c.type));
    EXPECT_EQ(ReadMailtoCommand(), c.expected) << Narrow(c.registered);
  }

  // A bare name is found as the system finds programs.
  ASSERT_TRUE(registered.Set(L"notepad %1"));
  const std::optional<std::string> searched = ReadMailtoCommand();
  ASSERT_TRUE(searched.has_value());
  EXPECT_EQ(searched->front(), '"');
  EXPECT_NE(searched->find(":\\"), std::string::npos) << *searched;
  EXPECT_TRUE(searched->ends_with(".exe\" %1") || searched->ends_with(".EXE\" %1")) << *searched;
  ::SetEnvironmentVariableW(L"TOVIK_TEST_FOLDER", nullptr);
}

TEST(MailtoCommand, NoHandlerMissingProgramOrTooLong) {
  ScratchFolder folder;
  RegisteredCommand registered;
  registered.Remove();
  EXPECT_EQ(ReadMailtoCommand(), std::nullopt) << "no handler";
  for (const std::wstring& missing :
       {std::wstring(L"\"C:\\no such folder\\mail.exe\" %1"),
        std::wstring(L"C:\\nowhere\\mail.exe %1"), std::wstring(L"\"unclosed %1"),
        std::wstring(L"   "), std::wstring(L"\"\" %1"),
        folder.path() + L" %1" /* a folder, not a program */}) {
    ASSERT_TRUE(registered.Set(missing));
    EXPECT_EQ(ReadMailtoCommand(), std::nullopt) << Narrow(missing);
  }
  // The launcher's buffer holds 511 bytes: a longer command is handed on empty.
  const std::wstring program = PlaceProgram(folder, L"mail.exe");
  const std::size_t fixed = Narrow(program).size() + 2;
  ASSERT_TRUE(registered.Set(Quoted(program) + std::wstring(511 - fixed, L'x')));
  EXPECT_EQ(ReadMailtoCommand()->size(), 511u);
  ASSERT_TRUE(registered.Set(Quoted(program) + std::wstring(512 - fixed, L'x')));
  EXPECT_EQ(ReadMailtoCommand(), std::string());
}

TEST(MailProgram, StartsTheRegisteredProgramWithNoArguments) {
  ScratchFolder folder;
  RegisteredCommand registered;
  const std::wstring program = PlaceProgram(folder, L"Mail Program\\mail prog.exe");
  ASSERT_TRUE(registered.Set(Quoted(program) + L" /mailurl:%1"));
  EXPECT_TRUE(LaunchMailProgramSteps());
  const std::optional<std::string> run = WaitForRun(folder, program);
  ASSERT_TRUE(run.has_value()) << "the mail program did not run";
  EXPECT_EQ(*run, Quoted(Narrow(program)));
}

TEST(SpawnNoWait, MissingProgramOrBadPathIsFalse) {
  EXPECT_FALSE(SpawnNoWait("C:\\no such folder\\mail.exe"));
  EXPECT_FALSE(SpawnNoWait(""));
  EXPECT_FALSE(SpawnNoWait("\xff\xfe.exe"));
  ScratchFolder folder;
  const std::wstring program = PlaceProgram(folder, L"p.exe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(SpawnNoWait(Narrow(program)));
  // Nothing waits for the program; it runs on its own.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(WaitForRun(folder, program).has_value());
}

// Arguments reach the program as given, whatever blanks, quotes and backslashes they hold.
TEST(SpawnNoWait, ArgumentsArriveAsGiven) {
  ScratchFolder folder;
  const std::wstring program = PlaceProgram(folder, L"with args\\p.exe");
  const std::vector<std::string> arguments = {"plain",    "two words", "say \"hi\"", "ends\\",
                                              "a\\\\\"b", "",          "日本語"};
  ASSERT_TRUE(SpawnNoWait(Narrow(program), arguments));
  const std::optional<std::string> run = WaitForRun(folder, program);
  ASSERT_TRUE(run.has_value());
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(win32::Widen(*run)->c_str(), &count);
  ASSERT_NE(words, nullptr);
  std::vector<std::string> got;
  for (int i = 1; i < count; ++i) got.push_back(Narrow(words[i]));
  ::LocalFree(words);
  EXPECT_EQ(got, arguments);
}

}  // namespace
}  // namespace tovik
