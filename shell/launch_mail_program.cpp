#include "shell/launch_mail_program.h"

#include "shell/platform/mailto.h"
#include "shell/platform/process.h"

namespace tovik {

std::optional<std::string> MailProgramPath(std::string_view commandText) {
  if (commandText.empty() || commandText.front() != '"') return std::nullopt;
  std::string_view path = commandText.substr(1);
  const std::string_view::size_type closingQuote = path.find('"');
  if (closingQuote == std::string_view::npos) return std::nullopt;
  path = path.substr(0, closingQuote);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

bool LaunchMailProgramSteps() {
  const std::optional<std::string> commandText = ReadMailtoCommand();
  if (!commandText) return false;
  const std::optional<std::string> programPath = MailProgramPath(*commandText);
  // A wrapper (flatpak run ..., env VAR=... program) starts the mail program only with the
  // arguments it was registered with; the address codes among them are left out.
  const std::optional<std::vector<std::string>> arguments = MailProgramArguments(*commandText);
  if (programPath && arguments) SpawnNoWait(*programPath, *arguments);
  return true;
}

}  // namespace tovik
