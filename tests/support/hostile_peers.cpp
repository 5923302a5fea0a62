#include "tests/support/hostile_peers.h"

#include <utility>

// GCC 12 at -O3 (the cross build) takes the strings of a table this long for uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tovik::fakes {

namespace {

const std::string kConversation = "USER u\r\nPASS p\r\nSTAT\r\nQUIT\r\n";

// An IMAP server asked for TLS (imap://): nothing of the login may reach it in the clear.
constexpr const char* kImap = "imap://127.0.0.1";

std::string ImapFlood(std::size_t lines) {
  std::string flood;
  for (std::size_t i = 0; i < lines; ++i) flood += "* OK still here\r\n";
  return flood;
}

FakePop3Options Mode(bool lfOnly, bool oneByte) {
  FakePop3Options options;
  options.lfOnly = lfOnly;
  options.oneByteAtATime = oneByte;
  return options;
}

FakeScript UpToStat(std::string statReply) {
  return {Line("+OK"),
          Receive(),
          Line("+OK"),
          Receive(),
          Line("+OK"),
          Receive(),
          Line(std::move(statReply))};
}

FakeScript With(FakeScript script, std::vector<FakeStep> more) {
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

constexpr int kLong = 10000;
constexpr int kShort = kShortReplyMs;

}  // namespace

const std::vector<HostileRow>& HostileRows() {
  static const std::vector<HostileRow> rows = {
      // Good servers, in each way of sending lines: exactly the four commands.
      {"Good", GoodConversation("+OK 2 320"), {}, kLong, "completed", "1", kConversation},
      {"LfOnly", GoodConversation("+OK 0 0"), Mode(true, false), kLong, "completed", "0",
       kConversation},
      {"OneByteAtATime", GoodConversation("+OK 1 1"), Mode(false, true), kLong, "completed", "1",
       kConversation},
      {"LfOnlyOneByteAtATime", GoodConversation("+OK 1 1"), Mode(true, true), kLong, "completed",
       "1", kConversation},
      // Servers that say nothing, or no whole line, end at the reply bound.
      {"SilentFromTheStart", {StaySilent()}, {}, kShort, "noGreeting", "", ""},
      {"SilentAfterUser",
       {Line("+OK"), Receive(), StaySilent()},
       {},
       kShort,
       "noUserReply",
       "",
       "USER u\r\n"},
      {"SilentAfterStat",
       With(UpToStat("+OK 0 0"), {Receive(), StaySilent()}),
       {},
       kShort,
       "noQuitReply",
       "0",
       kConversation},
      {"NoLineEnd", {Raw("+OK"), StaySilent()}, {}, kShort, "noGreeting", "", ""},
      {"TricklesNoLineEnd",
       {Raw("+OK slowly but never ending"), StaySilent()},
       Mode(false, true),
       kShort,
       "noGreeting",
       "",
       ""},
      // Orderly ends and refusals: their outcome, nothing sent after.
      {"ClosesWithoutGreeting", {CloseHere()}, {}, kLong, "noGreeting", "", ""},
      {"HalfGreetingThenClose",
       {Raw("+OK no line end"), CloseHere()},
       {},
       kLong,
       "noGreeting",
       "",
       ""},
      {"GreetingRejected", {Line("-ERR go away")}, {}, kLong, "greetingRejected", "", ""},
      {"PasswordRejected",
       {Line("+OK"), Receive(), Line("+OK"), Receive(), Line("-ERR wrong")},
       {},
       kLong,
       "passRejected",
       "",
       "USER u\r\nPASS p\r\n"},
      {"ClosesAfterStatReply",
       With(UpToStat("+OK 1 100"), {CloseHere()}),
       {},
       kLong,
       "noQuitReply",
       "1",
       kConversation},
      // The server's system answers QUIT with a reset after its end: still the end.
      {"HangsUpAfterStatReply",
       With(UpToStat("+OK 1 100"), {HangUpHere()}),
       {},
       kLong,
       "noQuitReply",
       "1",
       "USER u\r\nPASS p\r\nSTAT\r\n"},
      // Lines that are odd but whole: a greeting past the cap, NUL bytes.
      {"OversizedGreeting",
       With({Raw("+" + std::string(1 << 20, 'x') + "\r\n")},
            {Receive(), Line("+OK"), Receive(), Line("+OK"), Receive(), Line("+OK 0 0"), Receive(),
             Line("+OK")}),
       {},
       kLong,
       "completed",
       "0",
       kConversation},
      {"NulInReplies",
       {Raw(std::string("+\0\r\n", 4)), Receive(), Line(std::string("+\0", 2)), Receive(),
        Line("+OK"), Receive(), Line(std::string("+OK 0\0", 6)), Receive(), Line("+OK")},
       {},
       kLong,
       "completed",
       "1",
       kConversation},
      // A reset anywhere is a connection error, not an outcome.
      {"ResetBeforeGreeting", {ResetHere()}, {}, kLong, "error", "", ""},
      {"ResetMidGreeting", {Raw("+OK hal"), ResetHere()}, {}, kLong, "error", "", ""},
      {"ResetAfterGreeting", {Line("+OK"), ResetHere()}, {}, kLong, "error", "", ""},
      {"ResetMidStatReply",
       {Line("+OK"), Receive(), Line("+OK"), Receive(), Line("+OK"), Receive(), Raw("+OK 1"),
        ResetHere()},
       {},
       kLong,
       "error",
       "",
       "USER u\r\nPASS p\r\nSTAT\r\n"},
      {"ResetAwaitingQuitReply",
       With(UpToStat("+OK 4 4"), {Receive(), ResetHere()}),
       {},
       kLong,
       "error",
       "1",
       kConversation},
      // IMAP: STARTTLS missing or refused ends the check before anything of the login.
      {"ImapStartTlsNotOffered",
       {Line("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] hi"), StaySilent()},
       {},
       kLong,
       "stlsRefused",
       "",
       "",
       kImap},
      {"ImapStartTlsRefused",
       {Line("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] hi"), Receive(),
        Line("A1 NO not today"), StaySilent()},
       {},
       kLong,
       "stlsRefused",
       "",
       "A1 STARTTLS\r\n",
       kImap},
      {"ImapLoginDisabledInTheClear",
       {Line("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi"), StaySilent()},
       {},
       kLong,
       "stlsRefused",
       "",
       "",
       kImap},
      {"ImapByeAtGreeting",
       {Line("* BYE [UNAVAILABLE] busy"), CloseHere()},
       {},
       kLong,
       "greetingRejected",
       "",
       "",
       kImap},
      {"ImapSilent", {StaySilent()}, {}, kShort, "noGreeting", "", "", kImap},
      {"ImapSilentAfterCapability",
       {Line("* OK hi"), StaySilent()},
       {},
       kShort,
       "noGreeting",
       "",
       "A1 CAPABILITY\r\n",
       kImap},
      // Refused once announced: the 4 GB are never waited for nor kept.
      {"ImapLiteralOfFourGigabytes",
       {Line("* OK {4294967296}"), Raw(std::string(32768, 'x')), StaySilent()},
       {},
       kLong,
       "noGreeting",
       "",
       "",
       kImap},
      {"ImapUntaggedFlood",
       {Line("* OK hi"), Receive(), Raw(ImapFlood(10005)), Line("A1 OK"), StaySilent()},
       {},
       kLong,
       "noGreeting",
       "",
       "A1 CAPABILITY\r\n",
       kImap},
  };
  return rows;
}

}  // namespace tovik::fakes
