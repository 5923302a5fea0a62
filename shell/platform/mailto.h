// The desktop's answer to "which program opens mailto links".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

// The registered command in the form: a double quote, the program's absolute path, a double
// quote, then the rest of the registered command line (for instance " %u"). Nothing when no
// handler is registered or its program cannot be found. An empty text when a handler is
// registered but its command does not fit that form: longer than 511 bytes, or a path that
// itself holds a double quote.
std::optional<std::string> ReadMailtoCommand();

// The arguments to start the program of such a command with when no address is given, as the
// desktop starts it: the registered arguments after the path, with their field codes (%u and
// the like) removed. Nothing when they cannot be read (an unfinished quote).
std::optional<std::vector<std::string>> MailProgramArguments(std::string_view commandText);

}  // namespace tovik
