// The IMAP conversation of a mailbox check on an in-memory connection: what is sent, in which
// order, what never goes out, and the outcome and verdict of each server's answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/imap_session.h"
#include "core/mailbox_check.h"
#include "tests/support/fake_connection.h"

// A row names only the fields it needs; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovik {
namespace {

using namespace std::string_literals;
using fakes::Bytes;
using fakes::Ended;
using fakes::FakeChunk;
using fakes::FakeConnectionFactory;
using fakes::FakeConnectionLog;
using fakes::FakeConnectionScript;
using fakes::Reply;
using fakes::TimedOut;

const std::string kUser = "u";
const std::string kPassword = "p";
const std::string kPlain = "A1 AUTHENTICATE PLAIN AHUAcA==\r\n";  // "\0u\0p"

const std::string kImapsGreeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN IDLE] ready";
const std::string kStatusUnseen2 = "* STATUS INBOX (UNSEEN 2)";

struct ImapCase {
  const char* name;
  std::string server;  // imaps:// or imap://
  std::vector<FakeChunk> chunks;
  CheckOutcome outcome;
  std::vector<std::string> writes;
  std::optional<bool> verdict;
  std::string password = kPassword;
  bool securedTwice = false;
};

std::vector<FakeChunk> Lines(std::vector<std::string> lines) {
  std::vector<FakeChunk> chunks;
  for (const std::string& line : lines) chunks.push_back(Reply(line));
  return chunks;
}

std::vector<FakeChunk> Then(std::vector<FakeChunk> chunks, FakeChunk last) {
  chunks.push_back(std::move(last));
  return chunks;
}

class ImapCheckTable : public ::testing::TestWithParam<ImapCase> {};

TEST_P(ImapCheckTable, SendsWhatTheConversationAllows) {
  const ImapCase& c = GetParam();
  Settings settings;
  settings.server = c.server;
  settings.userId = kUser;
  settings.password = c.password;
  FakeConnectionScript script;
  script.server = c.chunks;
  auto log = std::make_shared<FakeConnectionLog>();
  std::vector<std::string> transcript;
  std::optional<bool> verdict;
  int verdicts = 0;
  CheckOutcome outcome;
  {
    MailboxCheck check(FakeConnectionFactory(script, log));
    check.SetTranscript([&](std::string_view direction, std::string_view line) {
      transcript.push_back(std::string(direction) + ": " + std::string(line));
    });
    outcome = RunMailboxCheck(check, settings, [&](bool mailFound) {
      verdict = mailFound;
      ++verdicts;
      log->events.push_back("verdict");
    });
  }
  EXPECT_EQ(OutcomeName(outcome), OutcomeName(c.outcome));
  EXPECT_EQ(log->writes, c.writes);
  EXPECT_EQ(verdict, c.verdict);
  EXPECT_LE(verdicts, 1);
  // The verdict is handed over before LOGOUT goes out.
  for (std::size_t i = 0; i < log->events.size(); ++i) {
    if (log->events[i] == "verdict") {
      for (std::size_t k = i; k < log->events.size(); ++k) {
        EXPECT_EQ(log->events[k].find("STATUS"), std::string::npos);
      }
    }
  }
  // The password never shows, neither as it is nor inside PLAIN's base64.
  const std::string plain = Base64("\0"s + kUser + "\0"s + c.password);
  for (const std::string& line : transcript) {
    if (line.starts_with("C: ")) {
      EXPECT_EQ(line.find(c.password == "p" ? "\"p\"" : c.password), std::string::npos) << line;
      EXPECT_EQ(line.find(plain), std::string::npos) << line;
    }
  }
  std::size_t tls = 0;
  for (const std::string& event : log->events) tls += event.starts_with("starttls") ? 1 : 0;
  const bool implicit = c.server.starts_with("imaps");
  if (c.outcome != CheckOutcome::connectFailed) {
    EXPECT_LE(tls, 1u);
    if (implicit) {
      EXPECT_EQ(tls, 1u);
    }
  }
  EXPECT_EQ(log->events.at(1), "connect imap.example:" + std::string(implicit ? "993" : "143"));
}

const std::vector<std::string> kGoodImapsWrites = {kPlain, "A2 STATUS INBOX (UNSEEN)\r\n",
                                                   "A3 LOGOUT\r\n"};

std::vector<FakeChunk> GoodImaps(const std::string& status) {
  return Lines({kImapsGreeting, "A1 OK [CAPABILITY IMAP4rev1 IDLE] Logged in", status,
                "A2 OK Status completed.", "* BYE Logging out", "A3 OK Logout completed."});
}

INSTANTIATE_TEST_SUITE_P(
    Conversations, ImapCheckTable,
    ::testing::Values(
        // Verdicts.
        ImapCase{"unseenMail", "imaps://imap.example", GoodImaps(kStatusUnseen2),
                 CheckOutcome::completed, kGoodImapsWrites, true},
        ImapCase{"noUnseenMail", "imaps://imap.example", GoodImaps("* STATUS INBOX (UNSEEN 0)"),
                 CheckOutcome::completed, kGoodImapsWrites, false},
        ImapCase{"unseenAmongOthers", "imaps://imap.example",
                 GoodImaps("* STATUS \"INBOX\" (MESSAGES 9 UNSEEN 00 RECENT 1)"),
                 CheckOutcome::completed, kGoodImapsWrites, false},
        ImapCase{"statusWithoutCount", "imaps://imap.example", GoodImaps("* STATUS INBOX ()"),
                 CheckOutcome::completed, kGoodImapsWrites, std::nullopt},
        ImapCase{"statusCountNotANumber", "imaps://imap.example",
                 GoodImaps("* STATUS INBOX (UNSEEN -1)"), CheckOutcome::completed, kGoodImapsWrites,
                 std::nullopt},
        // Logins.
        ImapCase{"plainWithoutInitialResponse",
                 "imaps://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi", "+ ", "A1 OK in",
                        kStatusUnseen2, "A2 OK", "A3 OK"}),
                 CheckOutcome::completed,
                 {"A1 AUTHENTICATE PLAIN\r\n", "AHUAcA==\r\n", "A2 STATUS INBOX (UNSEEN)\r\n",
                  "A3 LOGOUT\r\n"},
                 true},
        ImapCase{"plainRefusedBeforeCredentials",
                 "imaps://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi", "A1 NO not now"}),
                 CheckOutcome::passRejected,
                 {"A1 AUTHENTICATE PLAIN\r\n"}},
        ImapCase{"capabilitiesAskedFor",
                 "imaps://imap.example",
                 Lines({"* OK hi", "* CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR", "A1 OK", "A2 OK in",
                        kStatusUnseen2, "A3 OK", "A4 OK"}),
                 CheckOutcome::completed,
                 {"A1 CAPABILITY\r\n", "A2 AUTHENTICATE PLAIN AHUAcA==\r\n",
                  "A3 STATUS INBOX (UNSEEN)\r\n", "A4 LOGOUT\r\n"},
                 true},
        ImapCase{
            "loginQuoted",
            "imaps://imap.example",
            Lines({"* OK [CAPABILITY IMAP4rev1] hi", "A1 OK in", kStatusUnseen2, "A2 OK", "A3 OK"}),
            CheckOutcome::completed,
            {"A1 LOGIN \"u\" \"a \\\"b\\\\c\"\r\n", "A2 STATUS INBOX (UNSEEN)\r\n",
             "A3 LOGOUT\r\n"},
            true,
            R"(a "b\c)"},
        // 8-bit bytes go as a literal, sent only once the server asks for it.
        ImapCase{"loginLiteral",
                 "imaps://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1] hi", "+ go on", "A1 OK in", kStatusUnseen2,
                        "A2 OK", "A3 OK"}),
                 CheckOutcome::completed,
                 {"A1 LOGIN \"u\" {6}\r\n", "p\xc3\xa4ss!\r\n", "A2 STATUS INBOX (UNSEEN)\r\n",
                  "A3 LOGOUT\r\n"},
                 true,
                 "p\xc3\xa4ss!"},
        ImapCase{"loginLiteralRefused",
                 "imaps://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1] hi", "A1 NO too long"}),
                 CheckOutcome::passRejected,
                 {"A1 LOGIN \"u\" {6}\r\n"},
                 std::nullopt,
                 "p\xc3\xa4ss!"},
        ImapCase{"loginLiteralNeverAsked",
                 "imaps://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1] hi"}),
                 CheckOutcome::noPassReply,
                 {"A1 LOGIN \"u\" {6}\r\n"},
                 std::nullopt,
                 "p\xc3\xa4ss!"},
        ImapCase{"loginDisabled",
                 "imaps://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi"}),
                 CheckOutcome::loginDisabled,
                 {}},
        ImapCase{"passwordWithNul",
                 "imaps://imap.example",
                 Lines({kImapsGreeting}),
                 CheckOutcome::passRejected,
                 {},
                 std::nullopt,
                 "a\0b"s},
        ImapCase{"wrongPassword",
                 "imaps://imap.example",
                 Lines({kImapsGreeting, "A1 NO [AUTHENTICATIONFAILED] Authentication failed."}),
                 CheckOutcome::passRejected,
                 {kPlain}},
        ImapCase{"loginUnavailable",
                 "imaps://imap.example",
                 Lines({kImapsGreeting, "A1 NO [UNAVAILABLE] Temporary failure"}),
                 CheckOutcome::temporarilyRefused,
                 {kPlain}},
        ImapCase{"loginBad",
                 "imaps://imap.example",
                 Lines({kImapsGreeting, "A1 BAD what"}),
                 CheckOutcome::passRejected,
                 {kPlain}},
        ImapCase{"noLoginReply",
                 "imaps://imap.example",
                 Lines({kImapsGreeting}),
                 CheckOutcome::noPassReply,
                 {kPlain}},
        // Logged in by the connection itself.
        ImapCase{"preauthOverTls",
                 "imaps://imap.example",
                 Lines({"* PREAUTH hi", kStatusUnseen2, "A1 OK", "A2 OK"}),
                 CheckOutcome::completed,
                 {"A1 STATUS INBOX (UNSEEN)\r\n", "A2 LOGOUT\r\n"},
                 true},
        ImapCase{"preauthInTheClear",
                 "imap://imap.example",
                 Lines({"* PREAUTH hi"}),
                 CheckOutcome::stlsRefused,
                 {}},
        // STARTTLS: required, and nothing of the login before it.
        ImapCase{"startTls",
                 "imap://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1 STARTTLS LOGINDISABLED] hi", "A1 OK go",
                        "* CAPABILITY IMAP4rev1 AUTH=PLAIN", "A2 OK", "+ ", "A3 OK in",
                        kStatusUnseen2, "A4 OK", "A5 OK"}),
                 CheckOutcome::completed,
                 {"A1 STARTTLS\r\n", "A2 CAPABILITY\r\n", "A3 AUTHENTICATE PLAIN\r\n",
                  "AHUAcA==\r\n", "A4 STATUS INBOX (UNSEEN)\r\n", "A5 LOGOUT\r\n"},
                 true},
        ImapCase{"startTlsNotOffered",
                 "imap://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] hi"}),
                 CheckOutcome::stlsRefused,
                 {}},
        ImapCase{"startTlsRefused",
                 "imap://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] hi", "A1 NO later"}),
                 CheckOutcome::stlsRefused,
                 {"A1 STARTTLS\r\n"}},
        ImapCase{"startTlsUnanswered",
                 "imap://imap.example",
                 Lines({"* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] hi"}),
                 CheckOutcome::stlsRefused,
                 {"A1 STARTTLS\r\n"}},
        // Greetings.
        ImapCase{"noGreeting", "imaps://imap.example", {}, CheckOutcome::noGreeting, {}},
        ImapCase{
            "greetingTimedOut", "imaps://imap.example", {TimedOut()}, CheckOutcome::noGreeting, {}},
        ImapCase{"byeAtGreeting",
                 "imaps://imap.example",
                 Lines({"* BYE too many connections"}),
                 CheckOutcome::greetingRejected,
                 {}},
        ImapCase{"taggedGreeting",
                 "imaps://imap.example",
                 Lines({"A1 OK hi"}),
                 CheckOutcome::greetingRejected,
                 {}},
        ImapCase{"greetingOfFourGigabytes",
                 "imaps://imap.example",
                 {Bytes("* OK {4294967296}\r\n"), Bytes(std::string(100000, 'x'))},
                 CheckOutcome::noGreeting,
                 {}},
        ImapCase{"capabilityRefused",
                 "imaps://imap.example",
                 Lines({"* OK hi", "A1 BAD no"}),
                 CheckOutcome::greetingRejected,
                 {"A1 CAPABILITY\r\n"}},
        // The count and the end.
        ImapCase{"statusRefused",
                 "imaps://imap.example",
                 Lines({kImapsGreeting, "A1 OK in", "A2 NO no such mailbox"}),
                 CheckOutcome::statRejected,
                 {kPlain, "A2 STATUS INBOX (UNSEEN)\r\n"}},
        ImapCase{"statusTimedOut",
                 "imaps://imap.example",
                 Then(Lines({kImapsGreeting, "A1 OK in"}), TimedOut()),
                 CheckOutcome::noStatReply,
                 {kPlain, "A2 STATUS INBOX (UNSEEN)\r\n"}},
        ImapCase{"byeBeforeStatusReply",
                 "imaps://imap.example",
                 Lines({kImapsGreeting, "A1 OK in", "* BYE shutting down"}),
                 CheckOutcome::noStatReply,
                 {kPlain, "A2 STATUS INBOX (UNSEEN)\r\n"}},
        ImapCase{"untaggedFlood",
                 "imaps://imap.example",
                 {Reply(kImapsGreeting), Reply("A1 OK in"), Bytes([] {
                    std::string flood;
                    for (int i = 0; i < 10005; ++i) flood += "* OK still here\r\n";
                    return flood + "A2 OK\r\n";
                  }())},
                 CheckOutcome::noStatReply,
                 {kPlain, "A2 STATUS INBOX (UNSEEN)\r\n"}},
        ImapCase{"otherTagsIgnored", "imaps://imap.example",
                 Lines({kImapsGreeting, "A1 OK in", "A9 NO not yours", kStatusUnseen2, "A2 OK",
                        "A3 OK"}),
                 CheckOutcome::completed, kGoodImapsWrites, true},
        ImapCase{"noLogoutReply", "imaps://imap.example",
                 Lines({kImapsGreeting, "A1 OK in", kStatusUnseen2, "A2 OK", "* BYE"}),
                 CheckOutcome::noQuitReply, kGoodImapsWrites, true}),
    [](const ::testing::TestParamInfo<ImapCase>& info) { return info.param.name; });

TEST(ImapCheckTest, StartTlsFailureSendsNothingMore) {
  Settings settings;
  settings.server = "imap://imap.example";
  settings.userId = kUser;
  settings.password = kPassword;
  FakeConnectionScript script;
  script.server = Lines({"* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] hi", "A1 OK go"});
  script.tls = {TlsStatus::wrongName, "hostname mismatch"};
  auto log = std::make_shared<FakeConnectionLog>();
  std::vector<std::string> transcript;
  {
    MailboxCheck check(FakeConnectionFactory(script, log));
    check.SetTranscript([&](std::string_view direction, std::string_view line) {
      transcript.push_back(std::string(direction) + ": " + std::string(line));
    });
    EXPECT_EQ(RunMailboxCheck(check, settings, nullptr), CheckOutcome::certificateWrongName);
  }
  EXPECT_EQ(log->writes, std::vector<std::string>{"A1 STARTTLS\r\n"});
  EXPECT_EQ(transcript.back(), "TLS: hostname mismatch");
}

TEST(ImapCheckTest, TranscriptHidesTheLoginAndShowsTheRest) {
  Settings settings;
  settings.server = "imaps://imap.example";
  settings.userId = "me";
  settings.password = "p\xc3\xa4ss";
  FakeConnectionScript script;
  script.server = Lines(
      {"* OK [CAPABILITY IMAP4rev1] hi", "+ go on", "A1 OK in", kStatusUnseen2, "A2 OK", "A3 OK"});
  auto log = std::make_shared<FakeConnectionLog>();
  std::vector<std::string> transcript;
  {
    MailboxCheck check(FakeConnectionFactory(script, log));
    check.SetTranscript([&](std::string_view direction, std::string_view line) {
      transcript.push_back(std::string(direction) + ": " + std::string(line));
    });
    EXPECT_EQ(RunMailboxCheck(check, settings, nullptr), CheckOutcome::completed);
  }
  const std::vector<std::string> expected = {"TLS: secured",
                                             "S: * OK [CAPABILITY IMAP4rev1] hi",
                                             "C: A1 LOGIN \"me\" ****",
                                             "S: + go on",
                                             "C: ****",
                                             "S: A1 OK in",
                                             "C: A2 STATUS INBOX (UNSEEN)",
                                             "S: " + kStatusUnseen2,
                                             "S: A2 OK",
                                             "C: A3 LOGOUT",
                                             "S: A3 OK"};
  EXPECT_EQ(transcript, expected);
}

}  // namespace
}  // namespace tovik
