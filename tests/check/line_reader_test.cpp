#include "core/line_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tovik {
namespace {

// What a reader gives, one entry per ReadLine: the line, or "<ended>" / "<timedOut>".
std::vector<std::string> ReadAll(const std::vector<std::string>& chunks, std::size_t bufferBytes,
                                 bool timeOutAtEnd = false) {
  std::size_t next = 0;
  std::size_t offset = 0;
  LineReader reader(
      [&](std::span<char> buffer) -> SourceRead {
        while (next < chunks.size() && offset == chunks[next].size()) {
          ++next;
          offset = 0;
        }
        if (next == chunks.size()) {
          return {timeOutAtEnd ? SourceRead::Status::timedOut : SourceRead::Status::ended, 0};
        }
        const std::size_t count = std::min(buffer.size(), chunks[next].size() - offset);
        std::memcpy(buffer.data(), chunks[next].data() + offset, count);
        offset += count;
        return {SourceRead::Status::data, count};
      },
      bufferBytes);
  std::vector<std::string> results;
  for (int i = 0; i < 100; ++i) {
    std::string line = "stale";
    const ReadStatus status = reader.ReadLine(line);
    if (status == ReadStatus::line) {
      results.push_back(line);
      continue;
    }
    EXPECT_EQ(line, "");
    results.push_back(status == ReadStatus::ended ? "<ended>" : "<timedOut>");
    break;
  }
  return results;
}

struct SplitCase {
  const char* name;
  std::string stream;
  std::vector<std::string> expected;
};

class LineReaderSplit : public ::testing::TestWithParam<SplitCase> {};

// Every case is read whole, then split at every byte, then with a one-byte buffer: the lines
// must not depend on how the bytes arrive.
TEST_P(LineReaderSplit, SameLinesHoweverTheBytesArrive) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(ReadAll({c.stream}, 4096), c.expected) << "whole";
  EXPECT_EQ(ReadAll({c.stream}, 1), c.expected) << "one-byte buffer";
  for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
    EXPECT_EQ(ReadAll({c.stream.substr(0, cut), c.stream.substr(cut)}, 7), c.expected)
        << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineReaderSplit,
    ::testing::Values(
        SplitCase{"CrLf", "+OK a\r\n+OK b\r\n", {"+OK a", "+OK b", "<ended>"}},
        SplitCase{"LfOnly", "+OK a\n+OK b\n", {"+OK a", "+OK b", "<ended>"}},
        SplitCase{"EmptyLines", "\r\n\n", {"", "", "<ended>"}},
        SplitCase{"CrInsideKept", "a\rb\r\n", {"a\rb", "<ended>"}},
        SplitCase{"OnlyLastCrGoes", "a\r\r\n", {"a\r", "<ended>"}},
        SplitCase{"LoneCrIsNoBreak", "a\rb", {"<ended>"}},
        SplitCase{"NulIsAByte", std::string("+\0K\r\n", 5), {std::string("+\0K", 3), "<ended>"}},
        SplitCase{"HighBytes", "+\xff\xfe\r\n", {"+\xff\xfe", "<ended>"}},
        SplitCase{"PartialLastLineDropped", "+OK\r\n+OK no end", {"+OK", "<ended>"}},
        SplitCase{"Nothing", "", {"<ended>"}}),
    [](const auto& info) { return info.param.name; });

struct LongCase {
  const char* name;
  std::size_t textBytes;
  const char* lineEnd;
  std::size_t keptBytes;
};

class LineReaderLong : public ::testing::TestWithParam<LongCase> {};

// Around the bound: the text up to kMaxLineBytes is kept, beyond it dropped to the LF, and the
// next line is read whole.
TEST_P(LineReaderLong, KeepsTheBoundAndFindsTheNextLine) {
  const LongCase& c = GetParam();
  std::string text(c.textBytes, 'x');
  if (!text.empty()) text[0] = '+';
  const std::string stream = text + c.lineEnd + "+OK next\r\n";
  for (const std::size_t buffer : {std::size_t{4096}, std::size_t{1000}, std::size_t{1}}) {
    const auto lines = ReadAll({stream}, buffer);
    ASSERT_EQ(lines.size(), 3u) << buffer;
    EXPECT_EQ(lines[0], text.substr(0, c.keptBytes)) << buffer;
    EXPECT_EQ(lines[1], "+OK next") << buffer;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bound, LineReaderLong,
    ::testing::Values(LongCase{"OneUnderCrLf", kMaxLineBytes - 1, "\r\n", kMaxLineBytes - 1},
                      LongCase{"AtBoundCrLf", kMaxLineBytes, "\r\n", kMaxLineBytes},
                      LongCase{"AtBoundLf", kMaxLineBytes, "\n", kMaxLineBytes},
                      LongCase{"OneOverCrLf", kMaxLineBytes + 1, "\r\n", kMaxLineBytes},
                      LongCase{"OneOverLf", kMaxLineBytes + 1, "\n", kMaxLineBytes},
                      LongCase{"Huge", 3 * 1024 * 1024, "\r\n", kMaxLineBytes}),
    [](const auto& info) { return info.param.name; });

TEST(LineReader, CrAtTheBoundOfALongerLineIsText) {
  // The kept part ends in a CR that is not the line break: it stays.
  std::string text(kMaxLineBytes - 1, 'x');
  text += "\ryz";
  const auto lines = ReadAll({text + "\r\n"}, 4096);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], text.substr(0, kMaxLineBytes));
  EXPECT_EQ(lines[0].back(), '\r');
}

TEST(LineReader, AnEndlessLineKeepsMemoryBounded) {
  // 64 MiB without an LF, handed out in pieces: the line never grows past the bound.
  constexpr std::size_t kTotal = 64u << 20;
  std::size_t sent = 0;
  std::string line;
  LineReader reader([&](std::span<char> buffer) -> SourceRead {
    EXPECT_LE(line.capacity(), 2 * kMaxLineBytes + 64);
    if (sent >= kTotal) return {SourceRead::Status::ended, 0};
    std::memset(buffer.data(), 'x', buffer.size());
    sent += buffer.size();
    return {SourceRead::Status::data, buffer.size()};
  });
  EXPECT_EQ(reader.ReadLine(line), ReadStatus::ended);
  EXPECT_EQ(sent, kTotal);
}

TEST(LineReader, TimeoutFromTheSourceIsItsOwnResultAndNotFinal) {
  EXPECT_EQ(ReadAll({"+OK\r\n+OK part"}, 4096, /*timeOutAtEnd=*/true),
            (std::vector<std::string>{"+OK", "<timedOut>"}));
  // A later line after a time-out is still read.
  int calls = 0;
  LineReader reader([&](std::span<char> buffer) -> SourceRead {
    if (++calls == 1) return {SourceRead::Status::timedOut, 0};
    std::memcpy(buffer.data(), "+OK\n", 4);
    return {SourceRead::Status::data, 4};
  });
  std::string line;
  EXPECT_EQ(reader.ReadLine(line), ReadStatus::timedOut);
  EXPECT_EQ(reader.ReadLine(line), ReadStatus::line);
  EXPECT_EQ(line, "+OK");
}

TEST(LineReader, EndedStaysEndedWithoutAskingTheSourceAgain) {
  int calls = 0;
  LineReader reader([&](std::span<char>) -> SourceRead {
    ++calls;
    return {SourceRead::Status::ended, 0};
  });
  std::string line;
  EXPECT_EQ(reader.ReadLine(line), ReadStatus::ended);
  EXPECT_EQ(reader.ReadLine(line), ReadStatus::ended);
  EXPECT_EQ(calls, 1);
}

TEST(LineReader, AnErrorOfTheSourcePassesThrough) {
  LineReader reader([](std::span<char>) -> SourceRead { throw ConnectionError("reset"); });
  std::string line;
  EXPECT_THROW(reader.ReadLine(line), ConnectionError);
}

}  // namespace
}  // namespace tovik
