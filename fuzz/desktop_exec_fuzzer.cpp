// The Exec line's cut and splitter over any line: they never fail on one; the words it gives,
// quoted again (single quotes, "%" doubled), split back into the same words; and where no field
// code or comment is in the way, the cut after the first word leaves that word before it and
// the other words after it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/platform/linux/desktop_exec.h"
#include "shell/platform/mailto.h"

namespace {

std::string Quoted(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = tovik::EndOfFirstExecWord(line);
  if (cut > line.size()) std::abort();
  const auto words = tovik::SplitDesktopExec(line);
  // The launcher's arguments come only after a quoted program.
  if (tovik::MailProgramArguments(line) && line[0] != '"') std::abort();
  if (!words) return 0;
  std::string again;
  for (const std::string& word : *words) again += Quoted(word) + " ";
  if (tovik::SplitDesktopExec(again) != words) std::abort();

  if (words->empty() || line.find_first_of("%#") != std::string_view::npos) return 0;
  const auto program = tovik::SplitDesktopExec(line.substr(0, cut));
  const auto rest = tovik::SplitDesktopExec(line.substr(cut));
  if (!program || program->size() != 1 || program->front() != words->front()) std::abort();
  if (!rest || !std::equal(rest->begin(), rest->end(), words->begin() + 1, words->end())) {
    std::abort();
  }
  return 0;
}
