// The IMAP check over the real socket layer against scripted hostile servers on a real socket:
// each ends in its outcome within its bound, and nothing of the login goes on the wire in the
// clear.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/imap_session.h"
#include "core/mailbox_check.h"
#include "tests/support/fake_pop3_server.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using fakes::CloseHere;
using fakes::FakePop3Server;
using fakes::FakeScript;
using fakes::Line;
using fakes::Raw;
using fakes::Receive;
using fakes::StaySilent;

constexpr auto kBound = 20s;
constexpr auto kShortReply = 300ms;

std::string Flood(std::size_t lines) {
  std::string flood;
  for (std::size_t i = 0; i < lines; ++i) flood += "* OK still here\r\n";
  return flood;
}

struct PeerCase {
  const char* name;
  std::string server;  // the settings' server form; the port is the scripted server's
  FakeScript script;
  std::chrono::milliseconds replyTimeout;
  CheckOutcome outcome;
  std::string received;  // every byte the server got
};

class HostileImapServers : public ::testing::TestWithParam<PeerCase> {};

TEST_P(HostileImapServers, EndInTheirOutcomeWithNothingOfTheLoginSent) {
  const PeerCase& c = GetParam();
  FakePop3Server server(c.script);
  ASSERT_TRUE(server.ok()) << server.error();
  Settings settings;
  settings.server = c.server;
  settings.userId = "alice";
  settings.password = "s3cret";
  CheckOutcome outcome;
  {
    MailboxCheck check(server.Factory(c.replyTimeout));
    outcome = RunMailboxCheck(check, settings, nullptr);
  }
  ASSERT_TRUE(server.WaitForFinished(1, kBound));
  EXPECT_EQ(OutcomeName(outcome), OutcomeName(c.outcome));
  const std::string received = server.Received(0);
  EXPECT_EQ(received, c.received);
  EXPECT_EQ(received.find("alice"), std::string::npos);
  EXPECT_EQ(received.find("LOGIN"), std::string::npos);
  EXPECT_EQ(received.find("AUTHENTICATE"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileImapServers,
    ::testing::Values(
        PeerCase{"StartTlsNotOffered",
                 "imap://127.0.0.1",
                 {Line("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN SASL-IR] hi"), StaySilent()},
                 10s,
                 CheckOutcome::stlsRefused,
                 ""},
        PeerCase{"StartTlsNotOfferedAskedFor",
                 "imap://127.0.0.1",
                 {Line("* OK hi"), Receive(), Line("* CAPABILITY IMAP4rev1 AUTH=PLAIN"),
                  Line("A1 OK"), StaySilent()},
                 10s,
                 CheckOutcome::stlsRefused,
                 "A1 CAPABILITY\r\n"},
        PeerCase{"StartTlsRefused",
                 "imap://127.0.0.1",
                 {Line("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] hi"), Receive(),
                  Line("A1 NO [UNAVAILABLE] not today"), StaySilent()},
                 10s,
                 CheckOutcome::stlsRefused,
                 "A1 STARTTLS\r\n"},
        PeerCase{"StartTlsAnsweredByClose",
                 "imap://127.0.0.1",
                 {Line("* OK [CAPABILITY IMAP4rev1 STARTTLS] hi"), Receive(), CloseHere()},
                 10s,
                 CheckOutcome::stlsRefused,
                 "A1 STARTTLS\r\n"},
        // The login is refused in the clear: TLS must come first, and this server has none.
        PeerCase{"LoginDisabledInTheClear",
                 "imap://127.0.0.1",
                 {Line("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] hi"), StaySilent()},
                 10s,
                 CheckOutcome::stlsRefused,
                 ""},
        PeerCase{"ByeAtGreeting",
                 "imap://127.0.0.1",
                 {Line("* BYE [UNAVAILABLE] too many connections"), CloseHere()},
                 10s,
                 CheckOutcome::greetingRejected,
                 ""},
        PeerCase{"Silent",
                 "imap://127.0.0.1",
                 {StaySilent()},
                 kShortReply,
                 CheckOutcome::noGreeting,
                 ""},
        PeerCase{"SilentAfterCapability",
                 "imap://127.0.0.1",
                 {Line("* OK hi"), StaySilent()},
                 kShortReply,
                 CheckOutcome::noGreeting,
                 "A1 CAPABILITY\r\n"},
        // Refused as soon as the announcement is read: the 4 GB are never waited for.
        PeerCase{"LiteralOfFourGigabytes",
                 "imap://127.0.0.1",
                 {Line("* OK {4294967296}"), Raw(std::string(32768, 'x')), StaySilent()},
                 10s,
                 CheckOutcome::noGreeting,
                 ""},
        PeerCase{"UntaggedFlood",
                 "imap://127.0.0.1",
                 {Line("* OK hi"), Receive(), Raw(Flood(kMaxImapResponsesPerCommand + 5)),
                  Line("A1 OK"), StaySilent()},
                 10s,
                 CheckOutcome::noGreeting,
                 "A1 CAPABILITY\r\n"}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tovik
