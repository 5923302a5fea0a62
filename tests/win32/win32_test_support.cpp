#include "tests/win32/win32_test_support.h"

// after windows.h, which it needs
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tovik::win32test {

namespace {

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW((path + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(path.c_str());
}

}  // namespace

std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  std::wstring result;
  if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* text = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
      result = text;
      ::LocalFree(text);
    }
  }
  ::CloseHandle(token);
  return result;
}

ScratchFolder::ScratchFolder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring base(temp, length);
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::wstring candidate = base + L"tovik-test-" +
                                   std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(::GetTickCount64() + attempt);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      break;
    }
  }
}

ScratchFolder::~ScratchFolder() {
  Leave();
  if (!path_.empty()) RemoveTree(path_);
}

bool ScratchFolder::Enter() {
  if (path_.empty()) return false;
  wchar_t current[MAX_PATH + 1];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH + 1, current);
  previous_.assign(current, length);
  return ::SetCurrentDirectoryW(path_.c_str()) != FALSE;
}

void ScratchFolder::Leave() {
  if (!previous_.empty()) ::SetCurrentDirectoryW(previous_.c_str());
  previous_.clear();
}

void ScratchFolder::Write(const std::wstring& name, const std::string& bytes) const {
  std::ofstream out(std::filesystem::path(path_ + L"\\" + name),
                    std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ScratchFolder::Read(const std::wstring& name) const {
  std::ifstream in(std::filesystem::path(path_ + L"\\" + name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tovik::win32test
