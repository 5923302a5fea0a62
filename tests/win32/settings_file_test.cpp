// The settings file on the Win32 file store: the real file in a folder of the test's own.
#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "core/file_store.h"
#include "core/password_protection.h"
#include "core/settings.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/user_key.h"
#include "shell/platform/win32/wide_text.h"
#include "tests/win32/win32_test_support.h"

namespace tovik {
namespace {

using win32test::ScratchFolder;

class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    SetFileStore(&SystemFileStore());
    SetPasswordProtection(&UserPasswordProtection());
    ASSERT_TRUE(folder_.Enter());
  }
  void TearDown() override { folder_.Leave(); }

  ScratchFolder folder_;
};

// The names in the folder other than "." and "..".
std::vector<std::wstring> Names(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

TEST_F(SettingsFile, SaveRoundTripsAndLeavesNoTemporaryFile) {
  const StoredSettings values{"pop.example.jp", "利用者", "秘密 pass", "7", 1};
  ASSERT_TRUE(WriteSettingsFile(values));
  const SettingsFileRead read = ReadSettingsFile();
  ASSERT_EQ(read.status, SettingsFileStatus::ok);
  EXPECT_EQ(read.values, values);
  // The file holds the password only in its protected form.
  const std::string bytes = folder_.Read(L"tovik.ini");
  EXPECT_EQ(bytes.find("秘密"), std::string::npos);
  EXPECT_NE(bytes.find(kProtectedPasswordMark), std::string::npos);
  // A second save replaces the first.
  const StoredSettings second{"pop2", "u2", "", "1", 0};
  ASSERT_TRUE(WriteSettingsFile(second));
  EXPECT_EQ(ReadSettingsFile().values, second);
  EXPECT_EQ(Names(folder_.path()), std::vector<std::wstring>{L"tovik.ini"});
}

// The SIDs that the file's DACL lets in, and whether the DACL is protected from inheritance.
struct Access {
  std::vector<std::wstring> allowed;
  bool protectedDacl = false;
};

Access AccessOf(const std::wstring& path) {
  Access access;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return access;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    access.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(&allowed->SidStart, &sid)) {
      access.allowed.push_back(sid);
      ::LocalFree(sid);
    }
  }
  ::LocalFree(descriptor);
  return access;
}

bool UnderWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(SettingsFile, SavedFileLetsInItsOwnerAlone) {
  ASSERT_TRUE(SystemFileStore().ReplaceFileAtomically("./tovik.ini", "a\r\n"));
  const Access access = AccessOf(folder_.path() + L"\\tovik.ini");
  const std::wstring user = win32test::CurrentUserSid();
  constexpr wchar_t kLocalSystem[] = L"S-1-5-18";
  ASSERT_FALSE(access.allowed.empty());
  for (const std::wstring& sid : access.allowed) {
    // Wine shows the system's own account beside the owner on every file.
    EXPECT_TRUE(sid == user || (UnderWine() && sid == kLocalSystem)) << win32::Narrow(sid);
  }
  if (!UnderWine()) {
    EXPECT_TRUE(access.protectedDacl) << "the folder's entries must not be inherited";
    EXPECT_EQ(access.allowed, std::vector<std::wstring>{user});
  }
  // A file made the plain way in the same folder lets others read: the check tells them apart.
  folder_.Write(L"plain.txt", "b");
  const Access plain = AccessOf(folder_.path() + L"\\plain.txt");
  EXPECT_GT(plain.allowed.size(), access.allowed.size());
}

TEST_F(SettingsFile, FailedSaveLeavesTheOldFileAndNoTemporary) {
  folder_.Write(L"tovik.ini", "old\r\n");
  // A folder of the settings file's name beside it cannot be replaced by a file.
  ASSERT_TRUE(::CreateDirectoryW((folder_.path() + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(::CreateDirectoryW((folder_.path() + L"\\sub\\tovik.ini").c_str(), nullptr));
  EXPECT_FALSE(SystemFileStore().ReplaceFileAtomically("sub/tovik.ini", "new\r\n"));
  EXPECT_EQ(Names(folder_.path() + L"\\sub"), std::vector<std::wstring>{L"tovik.ini"});
  EXPECT_FALSE(SystemFileStore().ReplaceFileAtomically("missing-folder\\tovik.ini", "x"));
  EXPECT_EQ(folder_.Read(L"tovik.ini"), "old\r\n");
}

// Sets the file's last write time back by that many minutes.
void Age(const std::wstring& path, unsigned minutes) {
  HANDLE file = ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  ULONGLONG t = ULONGLONG{now.dwHighDateTime} << 32 | now.dwLowDateTime;
  t -= ULONGLONG{minutes} * 60 * 10000000;
  const FILETIME then{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  EXPECT_TRUE(::SetFileTime(file, nullptr, nullptr, &then));
  ::CloseHandle(file);
}

// A save that was cut off between writing its temporary file and renaming it leaves the file
// behind; the next save removes such files of ours once they are old, and nothing else.
TEST_F(SettingsFile, SaveRemovesOldLeftoverTemporaryFilesOnly) {
  const std::vector<std::wstring> old = {L".tovik.ini.Ab3dE9"};
  const std::vector<std::wstring> kept = {
      L".tovik.ini.Zz9Zz9" /* fresh */, L".tovik.ini.Ab3dE9x" /* longer */,
      L".tovik.ini.Ab-dE9" /* not a letter */, L".other.ini.Ab3dE9" /* another file's */};
  for (const auto& name : old) folder_.Write(name, "left over");
  for (const auto& name : kept) folder_.Write(name, "kept");
  for (const auto& name : old) Age(folder_.path() + L"\\" + name, 10);
  for (std::size_t i = 1; i < kept.size(); ++i) Age(folder_.path() + L"\\" + kept[i], 10);
  ASSERT_TRUE(SystemFileStore().ReplaceFileAtomically("./tovik.ini", "new\r\n"));
  std::vector<std::wstring> names = Names(folder_.path());
  std::sort(names.begin(), names.end());
  std::vector<std::wstring> expected = kept;
  expected.push_back(L"tovik.ini");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST_F(SettingsFile, ReadsWhatIsThereAndTellsMissingFromUnreadable) {
  FileStore& store = SystemFileStore();
  EXPECT_EQ(store.ReadFile("./tovik.ini", 100).status, FileReadStatus::missing);
  EXPECT_EQ(store.ReadFile("./no-folder/tovik.ini", 100).status, FileReadStatus::missing);
  EXPECT_TRUE(store.CanOpenForWriting("./tovik.ini"));
  EXPECT_TRUE(Names(folder_.path()).empty()) << "the check must leave nothing behind";
  folder_.Write(L"tovik.ini", "0123456789");
  const FileReadResult cut = store.ReadFile("./tovik.ini", 4);
  EXPECT_EQ(cut.status, FileReadStatus::ok);
  EXPECT_EQ(cut.bytes, "0123");
  EXPECT_TRUE(store.CanOpenForWriting("./tovik.ini"));
  EXPECT_EQ(folder_.Read(L"tovik.ini"), "0123456789") << "the check must not empty the file";
  ASSERT_TRUE(::CreateDirectoryW((folder_.path() + L"\\dir").c_str(), nullptr));
  EXPECT_EQ(store.ReadFile("./dir", 100).status, FileReadStatus::unreadable);
  EXPECT_FALSE(store.CanOpenForWriting("./dir"));
  EXPECT_EQ(store.ReadFile("CON", 100).status, FileReadStatus::unreadable);
  // A name that is not UTF-8 names no file of ours.
  EXPECT_EQ(store.ReadFile("\xff.ini", 100).status, FileReadStatus::unreadable);
}

TEST_F(SettingsFile, JapaneseFolderNames) {
  const std::wstring sub = folder_.path() + L"\\設定 フォルダ";
  ASSERT_TRUE(::CreateDirectoryW(sub.c_str(), nullptr));
  ASSERT_TRUE(SystemFileStore().ReplaceFileAtomically("設定 フォルダ/tovik.ini", "日本語\r\n"));
  const FileReadResult read = SystemFileStore().ReadFile("設定 フォルダ\\tovik.ini", 100);
  EXPECT_EQ(read.status, FileReadStatus::ok);
  EXPECT_EQ(read.bytes, "日本語\r\n");
}

// A password line that this user cannot turn back, sealed on Linux or by another user, reads
// as no password at all, never as the text of the line.
TEST_F(SettingsFile, LineSealedElsewhereReadsAsEmptyPassword) {
  folder_.Write(L"tovik.ini", std::string("pop.example.jp\r\nalice\r\n") +
                                  win32test::kLinuxSealedLine + "\r\n5\r\n1\r\n");
  const SettingsFileRead read = ReadSettingsFile();
  ASSERT_EQ(read.status, SettingsFileStatus::ok);
  EXPECT_EQ(read.values.server, "pop.example.jp");
  EXPECT_EQ(read.values.password, "");
  theSettings.password = "before";
  LoadSettings();
  EXPECT_EQ(theSettings.password, "");
  EXPECT_EQ(theSettings.intervalMs, 5 * 60000);
}

}  // namespace
}  // namespace tovik
