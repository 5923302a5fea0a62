// How the system's shell cuts a command line registered for a link type (the mailto handler's)
// into its program and the rest. Standard C++ only, so it can be fuzzed on every system.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tovik {

struct CommandCut {
  std::size_t programStart = 0;  // the program's word, without its quotes
  std::size_t programEnd = 0;
  std::size_t restStart = 0;  // what follows the program's word, as registered
};

// The cuts to try in turn until one names an existing program. A quoted program gives one: up
// to its closing quote. An unquoted one may hold blanks ("C:\Program Files\Mail\mail.exe %1"):
// one cut before each run of blanks and tabs and one at the line's end, as the system's process
// start tries them. None for a blank line or an unfinished quote.
std::vector<CommandCut> RegisteredCommandCuts(std::wstring_view line);

}  // namespace tovik
