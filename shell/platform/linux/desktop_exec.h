// The Exec line of a desktop entry, cut where its program ends and split into the words a launch
// runs, as the desktop splits it when it starts a program with no file or address: standard C++
// only, so it can be fuzzed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

// Removes the field codes (%u, %U, %f, %F, %i, %c, %k and every other "%" and letter) from the
// line, "%%" giving "%", then splits it by the shell's rules that desktop entries use: blanks
// separate words; single quotes keep everything; double quotes keep everything but a backslash
// before $ ` " \ or a line end; a backslash outside quotes keeps the next byte; a "#" that opens
// a word starts a comment to the end of the line. So "@@u %u @@" gives "@@u" and "@@", and a
// quoted "%u" an empty word, as the desktop runs them. Nothing for an unfinished quote or a
// backslash at the very end.
std::optional<std::vector<std::string>> SplitDesktopExec(std::string_view line);

// Where the first word of an Exec line (its program, still quoted) ends, by the quoting rules
// GLib parses it with: leading blanks and joined lines skipped, then blanks end the word unless
// quoted; double quotes allow backslash escapes, single quotes none; a backslash outside quotes
// keeps the next byte. The line's size when the word runs to its end (also in an open quote).
std::size_t EndOfFirstExecWord(std::string_view line);

}  // namespace tovik
