// The cut of a registered command line (UTF-16 units, two bytes each) into program and rest: every
// cut lies inside the line, a quoted program is one cut between its quotes, and an unquoted one
// gives growing words that all start where the line's first word does and end before a blank
// or at the line's end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/registered_command.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring line;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    line += static_cast<wchar_t>(data[i] | data[i + 1] << 8);
  }
  const auto cuts = tovik::RegisteredCommandCuts(line);
  std::size_t first = 0;
  while (first < line.size() && IsBlank(line[first])) ++first;
  if (first == line.size()) {
    Require(cuts.empty());
    return 0;
  }
  const bool quoted = line[first] == L'"';
  if (quoted) {
    Require(cuts.size() <= 1);
    Require(cuts.empty() == (line.find(L'"', first + 1) == std::wstring::npos));
  } else {
    Require(!cuts.empty());
  }
  std::size_t previousEnd = 0;
  for (const tovik::CommandCut& cut : cuts) {
    Require(cut.programStart <= cut.programEnd && cut.programEnd <= cut.restStart &&
            cut.restStart <= line.size());
    if (quoted) {
      Require(cut.programStart == first + 1 && line[cut.programEnd] == L'"' &&
              cut.restStart == cut.programEnd + 1);
      Require(line.find(L'"', cut.programStart) == cut.programEnd);
    } else {
      Require(cut.programStart == first && cut.programEnd > previousEnd &&
              cut.restStart == cut.programEnd);
      Require(cut.programEnd == line.size() || IsBlank(line[cut.programEnd]));
      Require(!IsBlank(line[cut.programEnd - 1]));
      previousEnd = cut.programEnd;
    }
  }
  // The last unquoted cut takes every word, up to any blanks that end the line.
  if (!quoted) {
    std::size_t last = line.size();
    while (IsBlank(line[last - 1])) --last;
    Require(cuts.back().programEnd == last);
  }
  return 0;
}
