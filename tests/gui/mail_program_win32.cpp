#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <fstream>
#include <sstream>

#include "shell/platform/win32/wide_text.h"
#include "tests/gui/mail_program.h"

namespace tovik::guitest {

namespace {
constexpr wchar_t kCommandKey[] = L"mailto\\shell\\open\\command";
}  // namespace

NotingMailProgram::NotingMailProgram(const std::filesystem::path& dir) {
  // The tests' probe program under a name of this test's own: it writes its command line to
  // its own path plus ".ran". Registered as Windows registers a mail program, with "%1".
  namespace fs = std::filesystem;
  const auto mailer = dir / "mail program" / "mail.exe";
  std::error_code error;
  fs::create_directories(mailer.parent_path(), error);
  if (!error) fs::copy_file(fs::path(TOVIK_SPAWNED_PROBE), mailer, error);
  if (error) {
    error_ = "copy the probe: " + error.message();
    return;
  }
  note_ = mailer;
  note_ += ".ran";
  std::wstring value(8192, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_CLASSES_ROOT, kCommandKey, nullptr, RRF_RT_REG_SZ, nullptr, value.data(),
                     &bytes) == ERROR_SUCCESS) {
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    savedCommand_ = value;
  }
  const std::wstring command = L"\"" + mailer.wstring() + L"\" \"%1\"";
  if (::RegSetKeyValueW(HKEY_CLASSES_ROOT, kCommandKey, nullptr, REG_SZ, command.c_str(),
                        static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) !=
      ERROR_SUCCESS) {
    error_ = "set the mailto command";
  }
}

NotingMailProgram::~NotingMailProgram() {
  if (savedCommand_) {
    ::RegSetKeyValueW(HKEY_CLASSES_ROOT, kCommandKey, nullptr, REG_SZ, savedCommand_->c_str(),
                      static_cast<DWORD>((savedCommand_->size() + 1) * sizeof(wchar_t)));
  } else {
    ::RegDeleteKeyValueW(HKEY_CLASSES_ROOT, kCommandKey, nullptr);
  }
}

std::optional<int> NotingMailProgram::ArgumentCount() const {
  if (note_.empty()) return std::nullopt;
  std::ifstream in(note_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // The probe writes its note in one call; an empty one is still being written.
  if (text.str().empty()) return std::nullopt;
  const auto line = win32::Widen(text.str());
  if (!line) return std::nullopt;
  int count = 0;
  LPWSTR* arguments = ::CommandLineToArgvW(line->c_str(), &count);
  if (arguments == nullptr) return std::nullopt;
  ::LocalFree(arguments);
  return count - 1;  // the program's own name first
}

}  // namespace tovik::guitest
