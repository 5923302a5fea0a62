// Starting another program apart from this one, and ending this one, on CreateProcessW. The
// program gets no arguments and none of our handles, and nothing waits for it: its handles are
// closed at once, so it leaves nothing behind in this process.
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "shell/platform/process.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik {

bool SpawnNoWait(const std::string& path) {
  if (path.empty() || path.find('"') != std::string::npos) return false;
  const std::optional<std::wstring> program = win32::Widen(path);
  if (!program) return false;
  // The command line is only the program's own name, quoted so that a path with blanks stays
  // one word for the program's argument parser.
  std::wstring commandLine = L"\"" + *program + L"\"";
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

void ExitProcess(int status) {
  std::exit(status);
}

}  // namespace tovik
