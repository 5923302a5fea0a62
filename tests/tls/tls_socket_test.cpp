// The real socket layer against scripted peers: the shared table of TLS peers (verified by name
// and by address, every certificate fault refused before USER, hostile peers and floods ended
// within their bounds with the windows pumped throughout), and STLS's transcript.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/mailbox_check.h"
#include "shell/platform/sockets.h"
#include "tests/support/absolute_name.h"
#include "tests/support/seams.h"
#include "tests/support/tls_rows.h"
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
    std::string error;  // what a ConnectionError said
    std::optional<bool> verdict;
    std::vector<std::string> transcript;
    Clock::duration took{};
  };

  static Run Check(const ScriptedPeer& peer, const std::string& server,
                   std::chrono::milliseconds connectBound = 5s,
                   std::chrono::milliseconds replyBound = 5s, std::string user = "alice",
                   std::string password = "s3cret") {
    Settings settings;
    settings.server = server;
    settings.userId = std::move(user);
    settings.password = std::move(password);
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
      } catch (const ConnectionError& error) {
        run.threw = true;
        run.error = error.what();
      }
    }
    run.took = Clock::now() - start;
    return run;
  }

  static inline TestCa* ca_ = nullptr;
  static inline std::string caFile_;
};

// Each row of the shared table, with the window thread's hooks installed as the window thread
// has them.
class TlsRows : public TlsTest, public ::testing::WithParamInterface<fakes::TlsRow> {
 protected:
  static void SetUpTestSuite() {
    TlsTest::SetUpTestSuite();
    otherCa_ = new TestCa();
  }
  static void TearDownTestSuite() {
    delete otherCa_;
    TlsTest::TearDownTestSuite();
  }
  static inline TestCa* otherCa_ = nullptr;
};

TEST_P(TlsRows, EndAsTheRowSays) {
  const fakes::TlsRow& row = GetParam();
  PeerOptions options;
  options.tls = row.tls;
  options.certificate = (row.otherCa ? otherCa_ : ca_)->Issue(row.terms);
  options.maxTlsVersion = row.maxTlsVersion;
  options.requireClientCertificate = row.requireClientCertificate;
  ScriptedPeer peer(row.act, options);
  std::atomic<int> pumps{0};
  SetNetworkWaitHooks({[] {}, [&] { ++pumps; }, [] {}});
  const auto bound = std::chrono::milliseconds(row.boundMs);
  const Run run = Check(peer, row.server, bound, bound, "u", "p");
  SetNetworkWaitHooks({});
  fakes::TlsRun seen;
  seen.result =
      run.threw ? "error: " + run.error : "outcome: " + std::string(OutcomeName(run.outcome));
  if (run.verdict) seen.verdicts = *run.verdict ? "1" : "0";
  for (const std::string& line : run.transcript) {
    if (line.starts_with("TLS: ")) seen.tls = line.substr(5);
  }
  seen.elapsedMs =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(run.took).count());
  seen.pumps = pumps;
  EXPECT_TRUE(peer.WaitDone(10s));
  seen.received = peer.Received();
  seen.sni = peer.ServerName();
  fakes::ExpectAsTheTlsRowSays(row, seen, true);
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsRows, ::testing::ValuesIn(fakes::TlsRows()),
                         [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace tovik
