// The real socket layer against scripted peers: TLS verified by name and by address, every
// certificate fault refused before USER, hostile peers ended within their bounds, and floods
// that end at the reply bound with the windows pumped throughout.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/mailbox_check.h"
#include "shell/platform/sockets.h"
#include "tests/support/absolute_name.h"
#include "tests/support/seams.h"
#include "tests/tls/tls_peer.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::CertificateTerms;
using fakes::PeerAct;
using fakes::PeerOptions;
using fakes::ScriptedPeer;
using fakes::TestCa;
using fakes::TestCertificate;

// The process trusts the test CA only, through the variable OpenSSL reads for its store.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    char pattern[] = "/tmp/tovik-tls-ca.XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    caFile_ = pattern;
    std::ofstream(caFile_) << ca_->caPem();
    ::setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove(caFile_);
    delete ca_;
  }
  void TearDown() override { SetNetworkWaitHooks({}); }

  static TestCertificate Certificate(std::vector<std::string> names, long from = -3600,
                                     long to = 86400) {
    return ca_->Issue(CertificateTerms{std::move(names), from, to});
  }

  struct Run {
    CheckOutcome outcome = CheckOutcome::completed;
    bool threw = false;
    std::optional<bool> verdict;
    std::vector<std::string> transcript;
    Clock::duration took{};
  };

  static Run Check(const ScriptedPeer& peer, const std::string& server,
                   std::chrono::milliseconds connectBound = 5s,
                   std::chrono::milliseconds replyBound = 5s) {
    Settings settings;
    settings.server = server;
    settings.userId = "alice";
    settings.password = "s3cret";
    Run run;
    const auto start = Clock::now();
    {
      const std::uint16_t port = peer.port();
      MailboxCheck check([=] {
        return std::make_unique<fakes::AbsoluteNameLookedUp>(
            MakeTcpConnectionToPort(port, connectBound, replyBound));
      });
      check.SetTranscript([&](std::string_view direction, std::string_view line) {
        run.transcript.push_back(std::string(direction) + ": " + std::string(line));
      });
      try {
        run.outcome = RunMailboxCheck(check, settings, [&](bool mail) { run.verdict = mail; });
      } catch (const ConnectionError&) {
        run.threw = true;
      }
    }
    run.took = Clock::now() - start;
    return run;
  }

  static inline TestCa* ca_ = nullptr;
  static inline std::string caFile_;
};

// The name as SNI (none for an address); a fully qualified name's trailing dot is in neither the
// SNI nor the name checked.
TEST_F(TlsTest, VerifiedByNameAndByAddress) {
  struct Case {
    const char* server;
    std::vector<std::string> names;
    const char* sni;
  };
  for (const Case& c : {Case{"pop3s://localhost", {"DNS:localhost"}, "localhost"},
                        Case{"pop3s://localhost.", {"DNS:localhost"}, "localhost"},
                        Case{"pop3://localhost.:1", {"DNS:localhost"}, "localhost"},
                        Case{"pop3s://127.0.0.1", {"IP:127.0.0.1"}, ""},
                        Case{"pop3s://127.0.0.1:1", {"DNS:other.test", "IP:127.0.0.1"}, ""}}) {
    PeerOptions options;
    options.certificate = Certificate(c.names);
    const bool stls = std::string_view(c.server).starts_with("pop3://");
    ScriptedPeer peer(stls ? PeerAct::stls : PeerAct::pop3, options);
    const Run run = Check(peer, c.server);
    EXPECT_EQ(OutcomeName(run.outcome), "completed") << c.server;
    EXPECT_EQ(run.verdict, true) << c.server;
    EXPECT_EQ(peer.Received(),
              std::string(stls ? "STLS\r\n" : "") + "USER alice\r\nPASS s3cret\r\nSTAT\r\nQUIT\r\n")
        << c.server;
    EXPECT_EQ(peer.ServerName(), c.sni) << c.server;
    EXPECT_NE(std::find(run.transcript.begin(), run.transcript.end(), "TLS: secured"),
              run.transcript.end());
  }
}

// Each refused before a byte of the login leaves the client.
TEST_F(TlsTest, CertificateFaultsAreRefusedBeforeUser) {
  TestCa otherCa;
  struct Case {
    const char* name;
    TestCertificate certificate;
    const char* server;
    const char* outcome;
    const char* reason;
  };
  const Case cases[] = {
      {"untrusted", otherCa.Issue({{"DNS:localhost"}}), "pop3s://localhost", "certificateUntrusted",
       "unable to get local issuer certificate"},
      {"expired", Certificate({"DNS:localhost"}, -86400 * 10, -86400), "pop3s://localhost",
       "certificateExpired", "certificate has expired"},
      {"notYetValid", Certificate({"DNS:localhost"}, 86400, 86400 * 10), "pop3s://localhost",
       "certificateExpired", "certificate is not yet valid"},
      {"otherName", Certificate({"DNS:pop.other.test"}), "pop3s://localhost",
       "certificateWrongName", "hostname mismatch"},
      {"partialWildcard", Certificate({"DNS:l*.localdomain"}), "pop3s://localhost",
       "certificateWrongName", "hostname mismatch"},
      // No subjectAltName: the subject's CN alone names no host.
      {"nameInSubjectOnly", ca_->Issue({{}, -3600, 86400, "localhost"}), "pop3s://localhost",
       "certificateWrongName", "hostname mismatch"},
      {"otherNameTrailingDot", Certificate({"DNS:pop.other.test"}), "pop3s://localhost.",
       "certificateWrongName", "hostname mismatch"},
      {"nameForAnAddress", Certificate({"DNS:localhost"}), "pop3s://127.0.0.1",
       "certificateWrongName", "IP address mismatch"},
      {"otherAddress", Certificate({"IP:127.0.0.9"}), "pop3s://127.0.0.1", "certificateWrongName",
       "IP address mismatch"},
  };
  for (const Case& c : cases) {
    PeerOptions options;
    options.certificate = c.certificate;
    ScriptedPeer peer(PeerAct::pop3, options);
    const Run run = Check(peer, c.server);
    EXPECT_EQ(OutcomeName(run.outcome), c.outcome) << c.name;
    EXPECT_EQ(peer.Received(), "") << c.name;
    ASSERT_FALSE(run.transcript.empty()) << c.name;
    EXPECT_EQ(run.transcript.back(), std::string("TLS: certificate verify failed: ") + c.reason)
        << c.name;
  }
}

// A server that wants a client certificate refuses ours (we have none) in the handshake under
// TLS 1.2; under TLS 1.3 the handshake is over for the client and the refusal, an alert, is
// what the first read brings. Either is a connection that could not be made secure.
TEST_F(TlsTest, ServerThatRequiresClientCertificateIsTlsFailure) {
  struct Case {
    const char* name;
    int maxVersion;
    const char* server;
    const char* reason;  // in the last TLS line
  };
  const Case cases[] = {
      {"tls13", TLS1_3_VERSION, "pop3s://localhost", "alert certificate required"},
      {"tls13AfterStls", TLS1_3_VERSION, "pop3://localhost", "alert certificate required"},
      {"tls12", TLS1_2_VERSION, "pop3s://localhost", "alert handshake failure"},
  };
  for (const Case& c : cases) {
    PeerOptions options;
    options.certificate = Certificate({"DNS:localhost"});
    options.maxTlsVersion = c.maxVersion;
    options.requireClientCertificate = true;
    const bool stls = std::string_view(c.server).starts_with("pop3://");
    ScriptedPeer peer(stls ? PeerAct::stls : PeerAct::pop3, options);
    const Run run = Check(peer, c.server);
    EXPECT_FALSE(run.threw) << c.name;
    EXPECT_EQ(OutcomeName(run.outcome), "tlsFailed") << c.name;
    EXPECT_EQ(run.verdict, std::nullopt) << c.name;
    EXPECT_EQ(peer.Received(), stls ? "STLS\r\n" : "") << c.name;
    ASSERT_FALSE(run.transcript.empty()) << c.name;
    EXPECT_NE(run.transcript.back().find(c.reason), std::string::npos)
        << c.name << ": " << run.transcript.back();
  }
}

TEST_F(TlsTest, StlsSecuresBeforeUserAndDropsWhatCameInTheClear) {
  PeerOptions options;
  options.certificate = Certificate({"DNS:localhost"});
  ScriptedPeer peer(PeerAct::stls, options);
  const Run run = Check(peer, "pop3://localhost");
  // The "-ERR" sent in the clear right after "+OK" to STLS would have refused USER.
  EXPECT_EQ(OutcomeName(run.outcome), "completed");
  EXPECT_EQ(peer.Received(), "STLS\r\nUSER alice\r\nPASS s3cret\r\nSTAT\r\nQUIT\r\n");
  const std::vector<std::string> expected = {
      "S: +OK ready", "C: STLS", "S: +OK begin TLS", "TLS: secured", "C: USER alice", "S: +OK",
      "C: PASS ****", "S: +OK",  "C: STAT",          "S: +OK 2 200", "C: QUIT",       "S: +OK"};
  EXPECT_EQ(run.transcript, expected);
}

// Hostile peers: each ends within its bound (1 s here), as an outcome, nothing of the login sent.
TEST_F(TlsTest, HostilePeersEndWithinTheirBounds) {
  struct Case {
    const char* name;
    PeerAct act;
    bool tls;
    const char* server;
    const char* outcome;
  };
  const Case cases[] = {
      {"silentInHandshake", PeerAct::silentHandshake, true, "pop3s://localhost", "tlsFailed"},
      {"resetInHandshake", PeerAct::resetInHandshake, true, "pop3s://localhost", "tlsFailed"},
      {"silentAfterHandshake", PeerAct::silentAfterTls, true, "pop3s://localhost", "noGreeting"},
      {"lineWithoutEnd", PeerAct::flood, true, "pop3s://localhost", "noGreeting"},
      {"plainServerSpokenToInTls", PeerAct::pop3, false, "pop3s://localhost", "tlsFailed"},
      {"tlsServerSpokenToInPlain", PeerAct::silentHandshake, true, "localhost", "noGreeting"},
  };
  for (const Case& c : cases) {
    PeerOptions options;
    options.tls = c.tls;
    options.certificate = Certificate({"DNS:localhost"});
    ScriptedPeer peer(c.act, options);
    const Run run = Check(peer, c.server, 1s, 1s);
    EXPECT_FALSE(run.threw) << c.name;
    EXPECT_EQ(OutcomeName(run.outcome), c.outcome) << c.name;
    EXPECT_LT(run.took, 4s) << c.name;
    EXPECT_EQ(peer.Received().find("USER"), std::string::npos) << c.name;
  }
}

// A reply bound that holds whatever the peer sends: a flood of 1 MB chunks without a line end
// ends at the bound, and the windows are pumped all along, on a plain socket and over TLS.
TEST_F(TlsTest, FloodEndsAtTheReplyBoundWithThePumpRunning) {
  for (const bool tls : {false, true}) {
    PeerOptions options;
    options.tls = tls;
    options.certificate = Certificate({"DNS:localhost"});
    ScriptedPeer peer(PeerAct::flood, options);
    std::atomic<int> pumps{0};
    std::atomic<int> begins{0};
    Clock::time_point lastPump = Clock::now();
    Clock::duration longestGap{};
    SetNetworkWaitHooks({[&] { ++begins; },
                         [&] {
                           const auto now = Clock::now();
                           longestGap = std::max(longestGap, now - lastPump);
                           lastPump = now;
                           ++pumps;
                         },
                         [] {}});
    const Run run = Check(peer, tls ? "pop3s://localhost" : "localhost", 5s, 1s);
    SetNetworkWaitHooks({});
    EXPECT_EQ(OutcomeName(run.outcome), "noGreeting") << (tls ? "tls" : "plain");
    EXPECT_LT(run.took, 3s) << (tls ? "tls" : "plain");
    // About one pump per 20 ms of the second the greeting was waited for.
    EXPECT_GE(pumps, 10) << (tls ? "tls" : "plain");
    EXPECT_GE(begins, 1);
  }
}

}  // namespace
}  // namespace tovik
