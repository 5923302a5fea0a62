// The desktop's answer to "which program opens mailto links".
#pragma once

#include <optional>
#include <string>

namespace tovik {

// The registered command in the form: a double quote, the program's absolute path, a double
// quote, then the rest (for instance " %u"); nothing when no handler is registered.
std::optional<std::string> ReadMailtoCommand();

}  // namespace tovik
