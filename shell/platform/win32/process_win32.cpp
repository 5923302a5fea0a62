// Starting another program apart from this one, and ending this one, on CreateProcessW. The
// program gets the arguments given (none for the mail program) and none of our handles, and
// nothing waits for it: its handles are closed at once, so it leaves nothing behind in this
// process.
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform/process.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik {

namespace {

// One argument as the program's own command-line parser (CommandLineToArgvW's rules) reads it
// back: quoted when it holds a blank or a quote or is empty, backslashes doubled before quotes.
void AppendArgument(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != argument.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == argument.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

}  // namespace

bool SpawnNoWait(const std::string& path, const std::vector<std::string>& arguments) {
  if (path.empty() || path.find('"') != std::string::npos) return false;
  const std::optional<std::wstring> program = win32::Widen(path);
  if (!program) return false;
  // The program's own name comes first, quoted so that a path with blanks stays one word.
  std::wstring commandLine = L"\"" + *program + L"\"";
  for (const std::string& argument : arguments) {
    const std::optional<std::wstring> wide = win32::Widen(argument);
    if (!wide) return false;
    commandLine += L' ';
    AppendArgument(commandLine, *wide);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(program->c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr,
                        &startup, &started)) {
    return false;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return true;
}

bool SpawnNoWait(const std::string& path) {
  return SpawnNoWait(path, {});
}

// Windows has no core images to forbid; what comes closest: no crash box that keeps the process
// (and the password in its memory) alive, and no heap in an error report.
void ForbidCoreImages() {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
  using SetFlags = HRESULT(WINAPI*)(DWORD);
  constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  if (const auto setFlags = reinterpret_cast<SetFlags>(reinterpret_cast<void*>(
          ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "WerSetFlags")))) {
    setFlags(kNoHeap);
  }
}

void ExitProcess(int status) {
  std::exit(status);
}

}  // namespace tovik
