// Responses as the server sends them: how lines and literals make one response, how it splits,
// and how the login's values are written.
#include "core/imap_response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/imap_session.h"

// A row names only the fields it needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovik {
namespace {

using namespace std::string_literals;

struct ReadCase {
  const char* name;
  std::vector<std::string> lines;  // after the last the stream has ended
  ImapReadStatus status;
  std::string raw;
  std::size_t linesRead;
};

class ReadTable : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadTable, JoinsLinesAndLiterals) {
  const ReadCase& c = GetParam();
  std::size_t next = 0;
  std::string raw = "left over";
  const ImapReadStatus status = ReadImapResponse(
      [&](std::string& line) {
        if (next == c.lines.size()) return ReadStatus::ended;
        line = c.lines[next++];
        return ReadStatus::line;
      },
      raw);
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(raw, c.raw);
  EXPECT_EQ(next, c.linesRead);
}

const std::string kFourGigabytes = "* 1 FETCH (BODY[] {4294967296}";

INSTANTIATE_TEST_SUITE_P(
    Responses, ReadTable,
    ::testing::Values(
        ReadCase{"oneLine", {"* OK hi", "A1 OK"}, ImapReadStatus::response, "* OK hi", 1},
        ReadCase{"literalAcrossLines",
                 {"* STATUS {7}", "IN", "BOX (UNSEEN 1)"},
                 ImapReadStatus::response,
                 "* STATUS {7}\r\nIN\r\nBOX (UNSEEN 1)",
                 3},
        // The literal's last bytes are a line end: the response goes on on the next line.
        ReadCase{"literalEndsAtLineEnd",
                 {"* X {4}", "ab", ")", "A1 OK"},
                 ImapReadStatus::response,
                 "* X {4}\r\nab\r\n)",
                 3},
        ReadCase{"emptyLiteral", {"* X {0}", ")"}, ImapReadStatus::response, "* X {0}\r\n)", 2},
        ReadCase{"nonSynchronizing",
                 {"* X {2+}", "ab)"},
                 ImapReadStatus::response,
                 "* X {2+}\r\nab)",
                 2},
        ReadCase{"twoLiterals",
                 {"* X {1}", "a {2}", "bc"},
                 ImapReadStatus::response,
                 "* X {1}\r\na {2}\r\nbc",
                 3},
        // A literal that looks like an announcement inside is data, not another literal.
        ReadCase{"announcementInsideLiteral",
                 {"* X {5}", "{999}", "A1 OK"},
                 ImapReadStatus::response,
                 "* X {5}\r\n{999}",
                 2},
        ReadCase{"literalEndsWithCr",
                 {"* X {2}", "a", "next"},
                 ImapReadStatus::response,
                 "* X {2}\r\na\r",
                 2},
        // Refused before a byte of it is read: nothing is stored, nothing more taken.
        ReadCase{"literalOfFourGigabytes",
                 {kFourGigabytes, std::string(4000, 'x')},
                 ImapReadStatus::tooLarge,
                 "",
                 1},
        ReadCase{"literalCountOverflows",
                 {"* X {99999999999999999999999999}", "x"},
                 ImapReadStatus::tooLarge,
                 "",
                 1},
        ReadCase{"literalJustOverTheBound", {"* X {65530}"}, ImapReadStatus::tooLarge, "", 1},
        ReadCase{"manySmallLiteralsOverTheBound", std::vector<std::string>(40000, "a {1}"),
                 ImapReadStatus::tooLarge, "", 9363},
        ReadCase{"endedInsideLiteral", {"* X {10}", "abc"}, ImapReadStatus::ended, "", 2},
        ReadCase{"endedBeforeALine", {}, ImapReadStatus::ended, "", 0},
        ReadCase{
            "notAnAnnouncement", {"* OK {12x}", "A1"}, ImapReadStatus::response, "* OK {12x}", 1}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ImapReadTest, TimeoutInsideALiteralDropsTheResponse) {
  int calls = 0;
  std::string raw;
  const auto status = ReadImapResponse(
      [&](std::string& line) {
        if (calls++ == 0) {
          line = "* X {10}";
          return ReadStatus::line;
        }
        return ReadStatus::timedOut;
      },
      raw);
  EXPECT_EQ(status, ImapReadStatus::timedOut);
  EXPECT_EQ(raw, "");
}

struct ParseCase {
  const char* name;
  std::string raw;
  bool parses;
  ImapResponse::Kind kind = ImapResponse::Kind::untagged;
  std::string tag;
  std::string responseName;
  std::string code;
  std::vector<std::string> codeWords;
  std::string text;
  std::vector<std::string> data;  // the tokens' texts, "(" and ")" for the parentheses
  std::optional<std::uint32_t> number;
  bool wellFormed = true;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, Splits) {
  const ParseCase& c = GetParam();
  const std::optional<ImapResponse> got = ParseImapResponse(c.raw);
  ASSERT_EQ(got.has_value(), c.parses);
  if (!got) return;
  EXPECT_EQ(got->kind, c.kind);
  EXPECT_EQ(got->tag, c.tag);
  EXPECT_EQ(got->name, c.responseName);
  EXPECT_EQ(got->code, c.code);
  EXPECT_EQ(got->codeWords, c.codeWords);
  EXPECT_EQ(got->text, c.text);
  std::vector<std::string> data;
  for (const ImapToken& token : got->data) {
    data.push_back(token.kind == ImapToken::Kind::open    ? "("
                   : token.kind == ImapToken::Kind::close ? ")"
                                                          : token.text);
  }
  EXPECT_EQ(data, c.data);
  EXPECT_EQ(got->number, c.number);
  EXPECT_EQ(got->dataWellFormed, c.wellFormed);
}

using K = ImapResponse::Kind;

INSTANTIATE_TEST_SUITE_P(
    Responses, ParseTable,
    ::testing::Values(
        ParseCase{"greetingWithCapabilities",
                  "* OK [CAPABILITY IMAP4rev1 IDLE AUTH=PLAIN] hi",
                  true,
                  K::untagged,
                  "",
                  "OK",
                  "CAPABILITY",
                  {"IMAP4rev1", "IDLE", "AUTH=PLAIN"},
                  "hi"},
        ParseCase{"taggedNoWithCode",
                  "A7 NO [UNAVAILABLE] try later",
                  true,
                  K::tagged,
                  "A7",
                  "NO",
                  "UNAVAILABLE",
                  {},
                  "try later"},
        ParseCase{
            "lowerCaseWords", "a1 ok [alert] x", true, K::tagged, "a1", "OK", "ALERT", {}, "x"},
        ParseCase{
            "codeNeverClosed", "* OK [ALERT x", true, K::untagged, "", "OK", "ALERT", {"x"}, ""},
        ParseCase{"continuation", "+ go ahead", true, K::continuation, "", "", "", {}, "go ahead"},
        ParseCase{"continuationAlone", "+", true, K::continuation},
        ParseCase{"exists", "* 23 EXISTS", true, K::untagged, "", "EXISTS", "", {}, "", {}, 23},
        ParseCase{"fetch",
                  "* 5 FETCH (FLAGS (\\Seen))",
                  true,
                  K::untagged,
                  "",
                  "FETCH",
                  "",
                  {},
                  "",
                  {"(", "FLAGS", "(", "\\Seen", ")", ")"},
                  5},
        ParseCase{"numberTooLarge", "* 4294967296 EXISTS", false},
        ParseCase{"numberHighest",
                  "* 4294967295 EXPUNGE",
                  true,
                  K::untagged,
                  "",
                  "EXPUNGE",
                  "",
                  {},
                  "",
                  {},
                  4294967295u},
        ParseCase{"statusQuotedName",
                  R"(* STATUS "IN\"BOX" (UNSEEN 3))",
                  true,
                  K::untagged,
                  "",
                  "STATUS",
                  "",
                  {},
                  "",
                  {"IN\"BOX", "(", "UNSEEN", "3", ")"}},
        ParseCase{"statusLiteralName",
                  "* STATUS {5}\r\nINBOX (UNSEEN 3)",
                  true,
                  K::untagged,
                  "",
                  "STATUS",
                  "",
                  {},
                  "",
                  {"INBOX", "(", "UNSEEN", "3", ")"}},
        ParseCase{"literalLongerThanWhatCame",
                  "* STATUS {50}\r\nINBOX",
                  true,
                  K::untagged,
                  "",
                  "STATUS",
                  "",
                  {},
                  "",
                  {},
                  std::nullopt,
                  false},
        ParseCase{"openQuote",
                  "* SEARCH \"1 2",
                  true,
                  K::untagged,
                  "",
                  "SEARCH",
                  "",
                  {},
                  "",
                  {},
                  std::nullopt,
                  false},
        ParseCase{"searchEmpty", "* SEARCH", true, K::untagged, "", "SEARCH"},
        ParseCase{"anyByte",
                  "* OK \0\xff\x1b[2J\r"s,
                  true,
                  K::untagged,
                  "",
                  "OK",
                  "",
                  {},
                  "\0\xff\x1b[2J\r"s},
        ParseCase{"empty", "", false}, ParseCase{"tagAlone", "A1", false},
        ParseCase{"tagAndSpace", "A1 ", false}, ParseCase{"starAlone", "* ", false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

TEST(ImapQuotingTest, QuotesWhatItCanAndLeavesTheRestToLiterals) {
  const struct {
    std::string text;
    std::optional<std::string> quoted;
  } rows[] = {
      {"user", "\"user\""},       {"", "\"\""},
      {"a b", "\"a b\""},         {R"(a"b\c)", R"("a\"b\\c")"},
      {"(){}%*]", "\"(){}%*]\""}, {"p\xc3\xa4ss", std::nullopt},
      {"a\rb", std::nullopt},     {"a\nb", std::nullopt},
      {"a\0b"s, std::nullopt},    {"\x7f", "\"\x7f\""},
  };
  for (const auto& row : rows) EXPECT_EQ(ImapQuoted(row.text), row.quoted) << row.text;
}

TEST(ImapQuotingTest, Base64AsRfc4648) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64("\0u\0p"s), "AHUAcA==");
  EXPECT_EQ(Base64("\xff\xfe\xfd"), "//79");
}

}  // namespace
}  // namespace tovik
