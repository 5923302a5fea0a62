#include "core/registered_command.h"

namespace tovik {

namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

}  // namespace

std::vector<CommandCut> RegisteredCommandCuts(std::wstring_view line) {
  std::vector<CommandCut> cuts;
  std::size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  if (start == line.size()) return cuts;
  if (line[start] == L'"') {
    const std::size_t close = line.find(L'"', start + 1);
    if (close != std::wstring_view::npos) cuts.push_back({start + 1, close, close + 1});
    return cuts;
  }
  for (std::size_t end = start; end < line.size();) {
    end = line.find_first_of(L" \t", end);
    if (end == std::wstring_view::npos) end = line.size();
    cuts.push_back({start, end, end});
    while (end < line.size() && IsBlank(line[end])) ++end;
  }
  return cuts;
}

}  // namespace tovik
