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
#include "tests/support/tls_rows.h"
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

// Each row of the shared table, against the probe (which installs the hooks, as the window
// thread has them).
class SchannelRows : public Schannel, public ::testing::WithParamInterface<fakes::TlsRow> {
 protected:
  static void SetUpTestSuite() {
    Schannel::SetUpTestSuite();
    otherCa_ = new TestCa();
  }
  static void TearDownTestSuite() {
    delete otherCa_;
    Schannel::TearDownTestSuite();
  }
  static inline TestCa* otherCa_ = nullptr;
};

TEST_P(SchannelRows, EndAsTheRowSays) {
  const fakes::TlsRow& row = GetParam();
  PeerOptions options;
  options.tls = row.tls;
  options.certificate = IssueVerifiable(row.otherCa ? *otherCa_ : *ca_, row.terms);
  options.maxTlsVersion = row.maxTlsVersion;
  options.requireClientCertificate = row.requireClientCertificate;
  ScriptedPeer peer(row.act, options);
  const ProbeResult probe = Check(peer, row.server, row.boundMs, row.boundMs);
  fakes::TlsRun run;
  run.result = probe.result;
  run.verdicts = probe.verdicts;
  run.tls = probe.tls;
  run.elapsedMs = probe.elapsedMs;
  run.pumps = probe.hooks.count("pumps") ? probe.hooks.at("pumps") : 0;
  EXPECT_TRUE(peer.WaitDone(std::chrono::seconds(10)));
  run.received = peer.Received();
  run.sni = peer.ServerName();
  fakes::ExpectAsTheTlsRowSays(row, run, false);
  std::printf("[ row ] %s: %s after %ld ms (%s)\n", row.name, probe.result.c_str(), probe.elapsedMs,
              probe.tls.c_str());
}

INSTANTIATE_TEST_SUITE_P(Rows, SchannelRows, ::testing::ValuesIn(fakes::TlsRows()),
                         [](const auto& info) { return std::string(info.param.name); });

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

}  // namespace
}  // namespace tovik
