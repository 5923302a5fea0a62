// The Exec line splitter over any line: it never fails on one, and the words it gives, quoted
// again (single quotes, "%" doubled), split back into the same words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/platform/linux/desktop_exec.h"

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
  const auto words = tovik::SplitDesktopExec(line);
  if (!words) return 0;
  std::string again;
  for (const std::string& word : *words) again += Quoted(word) + " ";
  if (tovik::SplitDesktopExec(again) != words) std::abort();
  return 0;
}
