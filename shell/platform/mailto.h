// The desktop's answer to "which program opens mailto links".
#pragma once

#include <optional>
#include <string>

namespace tovik {

// The registered command in the form: a double quote, the program's absolute path, a double
// quote, then the rest of the registered command line (for instance " %u"). Nothing when no
// handler is registered or its program cannot be found. An empty text when a handler is
// registered but its command does not fit that form: longer than 511 bytes, or a path that
// itself holds a double quote.
std::optional<std::string> ReadMailtoCommand();

}  // namespace tovik
