// Schannel against scripted TLS peers (OpenSSL, here on Linux): certificates of a test CA that
// the Windows side's root store holds alone (Wine's root store is the system's trust store, made
// private to the probe), by name and address,
// every certificate fault refused before USER, STLS, hostile peers within their bounds.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/net_namespace.h"
#include "tests/tls/tls_peer.h"
#include "tests/win32/host/probe.h"

namespace tovik {
namespace {

using fakes::CertificateTerms;
using fakes::PeerAct;
using fakes::PeerOptions;
using fakes::ScriptedPeer;
using fakes::TestCa;
using fakes::TestCertificate;

const std::string kLogin = "USER u\r\nPASS p\r\nSTAT\r\nQUIT\r\n";

// Whether Wine's chain engine can verify the certificate's ECDSA signature: it refuses every
// signature whose r or s is shorter than 32 bytes (1 in 128 each; measured: 5 of 200 of
// OpenSSL's P-256 signatures), which Windows itself accepts. The tests use certificates it
// can verify, so that a refusal means what the case makes.
bool WineCanVerify(const std::string& certPem) {
  BIO* bio = ::BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ::BIO_free(bio);
  if (cert == nullptr) return false;
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  ::X509_get0_signature(&signature, &algorithm, cert);
  const unsigned char* bytes = signature->data;
  ECDSA_SIG* ecdsa = ::d2i_ECDSA_SIG(nullptr, &bytes, signature->length);
  bool fits = false;
  if (ecdsa != nullptr) {
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ::ECDSA_SIG_get0(ecdsa, &r, &s);
    fits = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
    ::ECDSA_SIG_free(ecdsa);
  }
  ::X509_free(cert);
  return fits;
}

TestCertificate IssueVerifiable(const TestCa& ca, const CertificateTerms& terms) {
  TestCertificate certificate = ca.Issue(terms);
  for (int attempt = 0; attempt < 50 && !WineCanVerify(certificate.certPem); ++attempt) {
    certificate = ca.Issue(terms);
  }
  return certificate;
}

class Schannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new TestCa();
    for (int attempt = 0; attempt < 50 && !WineCanVerify(ca_->caPem()); ++attempt) {
      delete ca_;
      ca_ = new TestCa();
    }
  }
  static void TearDownTestSuite() { delete ca_; }
  void SetUp() override {
    if (std::getenv("TOVIK_WIN32_PROBE") == nullptr) GTEST_FAIL() << "no TOVIK_WIN32_PROBE";
    // The probe's own trust store is a file bound over the system's in a private mount namespace.
    if (const std::string why = fakes::NoPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  }

  static TestCertificate Certificate(std::vector<std::string> names, long from = -3600,
                                     long to = 86400) {
    return IssueVerifiable(*ca_, CertificateTerms{std::move(names), from, to});
  }
  static ProbeResult Check(const ScriptedPeer& peer, const std::string& server,
                           int connectMs = 5000, int replyMs = 5000) {
    return RunProbe(server, peer.port(), connectMs, replyMs, ca_->caPem());
  }

  static inline TestCa* ca_ = nullptr;
};

// The name as SNI (none for an address); a fully qualified name's trailing dot is in neither the
// SNI nor the name checked.
TEST_F(Schannel, VerifiedByNameAndByAddress) {
  struct Case {
    const char* server;
    std::vector<std::string> names;
    const char* sni;
  };
  for (const Case& c : {Case{"pop3s://localhost", {"DNS:localhost"}, "localhost"},
                        Case{"pop3s://localhost.", {"DNS:localhost"}, "localhost"},
                        Case{"pop3s://127.0.0.1", {"IP:127.0.0.1"}, ""},
                        Case{"pop3s://127.0.0.1:1", {"DNS:other.test", "IP:127.0.0.1"}, ""}}) {
    SCOPED_TRACE(c.server);
    PeerOptions options;
    options.certificate = Certificate(c.names);
    ScriptedPeer peer(PeerAct::pop3, options);
    const ProbeResult probe = Check(peer, c.server);
    EXPECT_EQ(probe.result, "outcome: completed") << probe.tls;
    EXPECT_EQ(probe.verdicts, "1");
    EXPECT_EQ(probe.tls, "secured");
    EXPECT_TRUE(peer.WaitDone(std::chrono::seconds(10)));
    EXPECT_EQ(peer.Received(), kLogin);
    EXPECT_EQ(peer.ServerName(), c.sni);
  }
}

TEST_F(Schannel, CertificateFaultsAreRefusedBeforeUser) {
  TestCa otherCa;
  struct Case {
    const char* name;
    TestCertificate certificate;
    const char* server;
    const char* outcome;
  };
  const Case cases[] = {
      {"untrusted", IssueVerifiable(otherCa, {{"DNS:localhost"}}), "pop3s://localhost",
       "outcome: certificateUntrusted"},
      {"expired", Certificate({"DNS:localhost"}, -86400 * 10, -86400), "pop3s://localhost",
       "outcome: certificateExpired"},
      {"notYetValid", Certificate({"DNS:localhost"}, 86400, 86400 * 10), "pop3s://localhost",
       "outcome: certificateExpired"},
      {"otherName", Certificate({"DNS:pop.other.test"}), "pop3s://localhost",
       "outcome: certificateWrongName"},
      // No subjectAltName: the subject's CN alone names no host.
      {"nameInSubjectOnly", IssueVerifiable(*ca_, {{}, -3600, 86400, "localhost"}),
       "pop3s://localhost", "outcome: certificateWrongName"},
      {"otherNameTrailingDot", Certificate({"DNS:pop.other.test"}), "pop3s://localhost.",
       "outcome: certificateWrongName"},
      {"nameForAnAddress", Certificate({"DNS:localhost"}), "pop3s://127.0.0.1",
       "outcome: certificateWrongName"},
      {"otherAddress", Certificate({"IP:127.0.0.9"}), "pop3s://127.0.0.1",
       "outcome: certificateWrongName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerOptions options;
    options.certificate = c.certificate;
    ScriptedPeer peer(PeerAct::pop3, options);
    const ProbeResult probe = Check(peer, c.server);
    EXPECT_EQ(probe.result, c.outcome) << probe.tls;
    EXPECT_TRUE(probe.tls.starts_with("certificate verify failed: ")) << probe.tls;
    // A reason in words (Wine's system has no text for these statuses).
    EXPECT_EQ(probe.tls.find("error "), std::string::npos) << probe.tls;
    EXPECT_EQ(peer.Received(), "");
  }
}

// A server that wants a client certificate (we have none): refused in the handshake under
// TLS 1.2, by an alert at the first read under TLS 1.3; either is no secure connection. Wine's
// Schannel agrees on TLS 1.2 even with a server that offers 1.3 (measured: every case here is
// refused in the handshake, SEC_E_INTERNAL_ERROR); the 1.3 cases are for a Windows that has it.
TEST_F(Schannel, ServerThatRequiresClientCertificateIsTlsFailure) {
  struct Case {
    const char* name;
    int maxVersion;
    const char* server;
  };
  const Case cases[] = {
      {"tls13", TLS1_3_VERSION, "pop3s://localhost"},
      {"tls13AfterStls", TLS1_3_VERSION, "pop3://localhost"},
      {"tls12", TLS1_2_VERSION, "pop3s://localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerOptions options;
    options.certificate = Certificate({"DNS:localhost"});
    options.maxTlsVersion = c.maxVersion;
    options.requireClientCertificate = true;
    const bool stls = std::string_view(c.server).starts_with("pop3://");
    ScriptedPeer peer(stls ? PeerAct::stls : PeerAct::pop3, options);
    const ProbeResult probe = Check(peer, c.server);
    EXPECT_EQ(probe.result, "outcome: tlsFailed") << probe.tls;
    EXPECT_EQ(probe.verdicts, "");
    EXPECT_EQ(peer.Received(), stls ? "STLS\r\n" : "");
    std::printf("[ client certificate ] %s: %s (%s)\n", c.name, probe.result.c_str(),
                probe.tls.c_str());
  }
}

TEST_F(Schannel, StlsSecuresBeforeUserAndDropsWhatCameInTheClear) {
  PeerOptions options;
  options.certificate = Certificate({"DNS:localhost"});
  ScriptedPeer peer(PeerAct::stls, options);
  const ProbeResult probe = Check(peer, "pop3://localhost");
  // The "-ERR" sent in the clear right after "+OK" to STLS would have refused USER.
  EXPECT_EQ(probe.result, "outcome: completed");
  EXPECT_EQ(probe.tls, "secured");
  EXPECT_TRUE(peer.WaitDone(std::chrono::seconds(10)));
  EXPECT_EQ(peer.Received(), "STLS\r\n" + kLogin);
}

TEST_F(Schannel, HostilePeersEndWithinTheirBounds) {
  struct Case {
    const char* name;
    PeerAct act;
    bool tls;
    const char* server;
    const char* outcome;
  };
  const Case cases[] = {
      {"silentInHandshake", PeerAct::silentHandshake, true, "pop3s://localhost",
       "outcome: tlsFailed"},
      {"resetInHandshake", PeerAct::resetInHandshake, true, "pop3s://localhost",
       "outcome: tlsFailed"},
      {"silentAfterHandshake", PeerAct::silentAfterTls, true, "pop3s://localhost",
       "outcome: noGreeting"},
      {"lineWithoutEnd", PeerAct::flood, true, "pop3s://localhost", "outcome: noGreeting"},
      {"plainServerSpokenToInTls", PeerAct::pop3, false, "pop3s://localhost", "outcome: tlsFailed"},
      {"tlsServerSpokenToInPlain", PeerAct::silentHandshake, true, "localhost",
       "outcome: noGreeting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerOptions options;
    options.tls = c.tls;
    options.certificate = Certificate({"DNS:localhost"});
    ScriptedPeer peer(c.act, options);
    const ProbeResult probe = Check(peer, c.server, 1000, 1000);
    EXPECT_EQ(probe.result, c.outcome) << probe.tls;
    EXPECT_GE(probe.elapsedMs, 0);
    EXPECT_LT(probe.elapsedMs, 4000);
    EXPECT_EQ(peer.Received().find("USER"), std::string::npos);
    std::printf("[ bound ] %s: %s after %ld ms (%s)\n", c.name, probe.result.c_str(),
                probe.elapsedMs, probe.tls.c_str());
    // A flood keeps the windows serviced: about one pump per 20 ms of the 1 s waited.
    if (c.act == PeerAct::flood) {
      EXPECT_GE(probe.hooks.at("pumps"), 10);
    }
  }
}

}  // namespace
}  // namespace tovik
