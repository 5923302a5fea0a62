// Splitting a desktop entry's Exec line into the words a launch with no address runs.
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

}  // namespace
}  // namespace tovik
