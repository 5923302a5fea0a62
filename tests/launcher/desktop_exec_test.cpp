// Cutting a desktop entry's Exec line after its program, and splitting it into the words a
// launch with no address runs.
#include "shell/platform/linux/desktop_exec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tovik {
namespace {

using Words = std::optional<std::vector<std::string>>;

TEST(SplitDesktopExecTest, RemovesFieldCodesThenSplitsAsTheShellDoes) {
  const struct {
    const char* line;
    Words words;
  } cases[] = {
      {"", Words{std::vector<std::string>{}}},
      {" %u", Words{std::vector<std::string>{}}},
      {"@@u %u @@", Words{{"@@u", "@@"}}},
      {"--url=%u -x", Words{{"--url=", "-x"}}},
      {"\"%u\" '%U'", Words{{"", ""}}},  // a quoted code leaves an empty word, as the desktop's
      {"100%% %", Words{{"100%"}}},
      {"a\\ b\tc\nd", Words{{"a b", "c", "d"}}},
      {"\"a \\\"q\\\" \\$x \\` \\\\ \\n\"", Words{{"a \"q\" $x ` \\ \\n"}}},
      {"'it''s' \"x\"'y'z", Words{{"its", "xyz"}}},
      {"a # note %u\nb", Words{{"a", "b"}}},
      {"a#b", Words{{"a#b"}}},
      {"a\\\nb \"c\\\nd\"", Words{{"ab", "cd"}}},
      {"'a b", std::nullopt},
      {"\"a b", std::nullopt},
      {"a\\", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitDesktopExec(c.line), c.words) << c.line;
  }
}

TEST(EndOfFirstExecWordTest, EndsWhereGlibEndsTheProgramsWord) {
  const struct {
    const char* line;
    std::size_t end;
  } cases[] = {
      {"", 0},
      {"mail", 4},
      {"mail %u", 4},
      {" \tmail -x", 6},
      {"'/opt/My Mail/mail' %u", 19},
      {"\"/a \\\" b\" c", 9},  // "/a \" b" c: an escaped quote inside double quotes
      {"a\\ b c", 4},          // a\ b: the blank kept by its backslash
      {"a\\\nb c", 4},         // a line joined inside the word
      {"\\\n mail %u", 7},     // a joined line before the word starts none
      {"'open quote", 11},
  };
  for (const auto& c : cases) EXPECT_EQ(EndOfFirstExecWord(c.line), c.end) << c.line;
}

}  // namespace
}  // namespace tovik
