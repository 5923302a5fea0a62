// The file store on the Win32 file API. A save writes a private temporary file beside the
// settings file, flushes it to disk and moves it over the old one with write-through, so the
// old file stays whole until the new one is. The new file gets a protected DACL of its own that
// lets only the user who saved it in: the folder's inherited entries (which in a shared folder
// may let other users read) do not apply, as on Linux a mode of 0600 does.
#include <windows.h>
// after windows.h, which it needs
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <string>

#include "shell/platform/settings_file.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  bool Close() {
    const bool closed = !valid() || ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

std::wstring::size_type LastSeparator(const std::wstring& path) {
  return path.find_last_of(L"\\/");
}

std::wstring DirectoryOf(const std::wstring& path) {
  const auto slash = LastSeparator(path);
  if (slash == std::wstring::npos) return L".";
  // "C:\x" keeps the root's separator; "\x" is the current drive's root.
  if (slash == 0 || (slash == 2 && path[1] == L':')) return path.substr(0, slash + 1);
  return path.substr(0, slash);
}

std::wstring BaseNameOf(const std::wstring& path) {
  const auto slash = LastSeparator(path);
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring Join(const std::wstring& directory, const std::wstring& name) {
  if (!directory.empty() && (directory.back() == L'\\' || directory.back() == L'/')) {
    return directory + name;
  }
  return directory + L"\\" + name;
}

// A settings file that is a symbolic link stays one: the save goes to the file it points to.
std::wstring ResolvedTarget(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return path;
  }
  Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return path;
  std::wstring resolved(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(file.get(), resolved.data(),
                                                     static_cast<DWORD>(resolved.size()), 0);
    if (length == 0) return path;
    if (length < resolved.size()) {
      resolved.resize(length);
      return resolved;
    }
    resolved.resize(length + 1);
  }
  return path;
}

// A regular file on a disk, not a console, pipe or device name such as CON.
bool IsDiskFile(HANDLE file) {
  return ::GetFileType(file) == FILE_TYPE_DISK;
}

bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file, bytes.data(), piece, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// The current user's SID in its string form (S-1-5-21-…); empty when it cannot be found.
std::wstring CurrentUserSid() {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return {};
  Handle token(rawToken);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return {};
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// A security descriptor whose protected DACL lets the current user read, write, delete and
// change the file's security and nobody else do anything; null when it cannot be made. (Wine
// keeps no DACL of its own: it turns this one into the Unix mode 0640, where the default would
// be 0644.)
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    const std::wstring sid = CurrentUserSid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;;FRFWSDRCWDWO;;;" + sid + L")";
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor_, nullptr)) {
      descriptor_ = nullptr;
    }
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  ~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  SECURITY_ATTRIBUTES* attributes() {
    if (descriptor_ == nullptr) return nullptr;
    attributes_ = {sizeof attributes_, descriptor_, FALSE};
    return &attributes_;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// A fresh name for the temporary file: ".NAME." and six letters or digits, as on Linux.
std::wstring TemporaryName(const std::wstring& base, unsigned attempt) {
  static constexpr wchar_t kLetters[] =
      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  LARGE_INTEGER counter{};
  ::QueryPerformanceCounter(&counter);
  unsigned long long seed = static_cast<unsigned long long>(counter.QuadPart) ^
                            (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^
                            (attempt * 0x9e3779b97f4a7c15ULL);
  std::wstring name = L"." + base + L".";
  for (int i = 0; i < 6; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    name += kLetters[(seed >> 33) % 62];
  }
  return name;
}

bool IsTemporaryLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9');
}

// Whether the file's owner is the user running the program.
bool OwnedByUs(const std::wstring& path, const std::wstring& userSid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = false;
  wchar_t* text = nullptr;
  if (owner != nullptr && ::ConvertSidToStringSidW(owner, &text)) {
    ours = userSid == text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return ours;
}

// Temporary files of an earlier save that never got renamed (the program was ended between
// the two): ".NAME." and six letters or digits, a plain file of ours, untouched for five
// minutes (a save running now is younger). The folder is looked at up to a bound.
void RemoveLeftoverTemporaries(const std::wstring& directory, const std::wstring& base) {
  constexpr unsigned kMaxEntries = 100000;
  constexpr ULONGLONG kMinAge = 5ULL * 60 * 10000000;  // in 100 ns units
  const std::wstring prefix = L"." + base + L".";
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileExW(Join(directory, prefix + L"*").c_str(), FindExInfoBasic,
                                     &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::wstring user = CurrentUserSid();
  FILETIME nowTime;
  ::GetSystemTimeAsFileTime(&nowTime);
  const ULONGLONG now = ULONGLONG{nowTime.dwHighDateTime} << 32 | nowTime.dwLowDateTime;
  unsigned seen = 0;
  do {
    const std::wstring name = found.cFileName;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     IsTemporaryLetter)) {
      continue;
    }
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    const ULONGLONG written =
        ULONGLONG{found.ftLastWriteTime.dwHighDateTime} << 32 | found.ftLastWriteTime.dwLowDateTime;
    if (written + kMinAge > now) continue;
    const std::wstring path = Join(directory, name);
    if (!user.empty() && OwnedByUs(path, user)) ::DeleteFileW(path.c_str());
  } while (++seen < kMaxEntries && ::FindNextFileW(search, &found));
  ::FindClose(search);
}

// Where no file can be made beside it: the settings file itself, written from its start, cut
// to the new length and flushed; made the owner's alone where we may change its DACL. A failure
// part way may leave it partly written: there is no other way without a second file.
bool WriteInPlace(const std::wstring& target, std::string_view bytes, OwnerOnlySecurity& security) {
  HANDLE opened = ::CreateFileW(target.c_str(), GENERIC_WRITE | WRITE_DAC, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool mayProtect = opened != INVALID_HANDLE_VALUE;
  if (!mayProtect) {
    opened = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  Handle file(opened);
  if (!file.valid() || !IsDiskFile(file.get())) return false;
  if (mayProtect && security.attributes() != nullptr) {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (::GetSecurityDescriptorDacl(security.attributes()->lpSecurityDescriptor, &present, &dacl,
                                    &defaulted) &&
        present) {
      ::SetSecurityInfo(file.get(), SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
    }
  }
  return WriteAll(file.get(), bytes) && ::SetEndOfFile(file.get()) &&
         ::FlushFileBuffers(file.get()) && file.Close();
}

class Win32FileStore final : public FileStore {
 public:
  FileReadResult ReadFile(const std::string& path, std::size_t maxBytes) override {
    const std::optional<std::wstring> wide = win32::Widen(path);
    if (!wide || wide->empty()) return {FileReadStatus::unreadable, {}};
    Handle file(::CreateFileW(wide->c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
      const DWORD error = ::GetLastError();
      const bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
      return {missing ? FileReadStatus::missing : FileReadStatus::unreadable, {}};
    }
    if (!IsDiskFile(file.get())) return {FileReadStatus::unreadable, {}};
    FileReadResult result{FileReadStatus::ok, {}};
    char buffer[8192];
    while (result.bytes.size() < maxBytes) {
      const DWORD want =
          static_cast<DWORD>(std::min(sizeof buffer, maxBytes - result.bytes.size()));
      DWORD got = 0;
      if (!::ReadFile(file.get(), buffer, want, &got, nullptr)) {
        return {FileReadStatus::unreadable, {}};
      }
      if (got == 0) break;
      result.bytes.append(buffer, got);
    }
    return result;
  }

  bool CanOpenForWriting(const std::string& path) override {
    const std::optional<std::wstring> wide = win32::Widen(path);
    if (!wide || wide->empty()) return false;
    // OPEN_EXISTING does not empty the file: the check itself must leave it as it is.
    Handle file(::CreateFileW(wide->c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) return IsDiskFile(file.get());
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) return false;
    // Whether the folder lets us create a file is known only by trying: a probe that goes away
    // when closed.
    const std::wstring target = ResolvedTarget(*wide);
    const std::wstring directory = DirectoryOf(target);
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      const std::wstring probe = Join(directory, TemporaryName(BaseNameOf(target), attempt));
      Handle created(::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
      if (created.valid()) return true;
      if (::GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
  }

  bool ReplaceFileAtomically(const std::string& path, std::string_view bytes) override {
    const std::optional<std::wstring> wide = win32::Widen(path);
    if (!wide || wide->empty()) return false;
    const std::wstring target = ResolvedTarget(*wide);
    const std::wstring directory = DirectoryOf(target);
    OwnerOnlySecurity security;
    // Without the user's own DACL the file would take the folder's, which may let others read.
    if (security.attributes() == nullptr) return false;
    RemoveLeftoverTemporaries(directory, BaseNameOf(target));
    std::wstring temporary;
    HANDLE created = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 16 && created == INVALID_HANDLE_VALUE; ++attempt) {
      temporary = Join(directory, TemporaryName(BaseNameOf(target), attempt));
      created = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, security.attributes(),
                              CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      const DWORD error = ::GetLastError();
      if (created == INVALID_HANDLE_VALUE && error == ERROR_ACCESS_DENIED) {
        return WriteInPlace(target, bytes, security);
      }
      if (created == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS) return false;
    }
    Handle file(created);
    if (!file.valid()) return false;
    bool written = WriteAll(file.get(), bytes) && ::FlushFileBuffers(file.get());
    written = file.Close() && written;
    if (!written || !::MoveFileExW(temporary.c_str(), target.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      ::DeleteFileW(temporary.c_str());
      return false;
    }
    return true;
  }
};

}  // namespace

FileStore& SystemFileStore() {
  static Win32FileStore store;
  return store;
}

}  // namespace tovik
