// The mail program registered for mailto links: the command under
// HKEY_CLASSES_ROOT\mailto\shell\open\command, its program found the way the system's own
// process start finds it, turned into the quoted command form the launcher cuts up.
#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/registered_command.h"
#include "shell/platform/mailto.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik {
namespace {

// The launcher takes a command of at most 511 bytes (a 512-byte buffer with its zero byte).
constexpr std::size_t kMaxCommandBytes = 511;
// A registered command longer than this is not read at all (in UTF-16 units).
constexpr DWORD kMaxRegisteredChars = 8192;

// The registered command line, environment variables expanded; nothing when none is there.
std::optional<std::wstring> RegisteredCommand() {
  std::wstring value(kMaxRegisteredChars, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  // RRF_RT_REG_SZ takes REG_EXPAND_SZ values too, expanded (asking for REG_EXPAND_SZ itself
  // would need RRF_NOEXPAND).
  const LSTATUS status = ::RegGetValueW(HKEY_CLASSES_ROOT, L"mailto\\shell\\open\\command", nullptr,
                                        RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
  if (status != ERROR_SUCCESS) return std::nullopt;
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

// The absolute path of an existing file (not a folder) that name stands for: name itself when
// it is a path, else as the system looks a program up (its folder, the system folders, PATH),
// with ".exe" added when name has no extension.
std::optional<std::wstring> FindProgram(const std::wstring& name) {
  if (name.empty()) return std::nullopt;
  std::wstring found(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::SearchPathW(nullptr, name.c_str(), L".exe",
                                       static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) return std::nullopt;
    if (length < found.size()) {
      found.resize(length);
      const DWORD attributes = ::GetFileAttributesW(found.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
      }
      return found;
    }
    found.assign(length + 1, L'\0');
  }
  return std::nullopt;
}

struct ParsedCommand {
  std::wstring program;  // absolute
  std::wstring rest;     // what follows the program's word, as registered
};

// The registered line's program and the rest: the first of its cuts that names a program.
std::optional<ParsedCommand> ParseCommand(const std::wstring& line) {
  for (const CommandCut& cut : RegisteredCommandCuts(line)) {
    const std::wstring word = line.substr(cut.programStart, cut.programEnd - cut.programStart);
    if (const std::optional<std::wstring> program = FindProgram(word)) {
      return ParsedCommand{*program, line.substr(cut.restStart)};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadMailtoCommand() {
  const std::optional<std::wstring> line = RegisteredCommand();
  if (!line) return std::nullopt;
  const std::optional<ParsedCommand> parsed = ParseCommand(*line);
  if (!parsed) return std::nullopt;
  // A quote cannot be part of a Windows path; should one come, the launcher's cut would end the
  // path early and could name another program: the value is handed on empty, unusable.
  if (parsed->program.find(L'"') != std::wstring::npos) return std::string();
  const std::string program = win32::Narrow(parsed->program);
  const std::string rest = win32::Narrow(parsed->rest);
  std::string command;
  command.reserve(program.size() + rest.size() + 2);
  command.append(1, '"').append(program).append(1, '"').append(rest);
  if (command.size() > kMaxCommandBytes) return std::string();
  return command;
}

// The registered arguments after the program hold the address ("%1") and the switches that go
// with it; without an address the program is started with none, as the system's shell does
// for a mail program it starts on its own.
std::optional<std::vector<std::string>> MailProgramArguments(std::string_view) {
  return std::vector<std::string>();
}

}  // namespace tovik
