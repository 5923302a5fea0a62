// One table of TLS peers and certificates that every system's connection must end the same way:
// the Linux runner (tests/tls, OpenSSL) plays it in process, the Win32 runner
// (tests/win32/host, Schannel) against the Windows probe under Wine. Each row is a test case of
// its own; each runner issues the row's certificate with its own test CA and logs in as "u"
// with the password "p".
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/tls/tls_peer.h"

namespace tovik::fakes {

struct TlsRow {
  const char* name;
  CertificateTerms terms;  // the certificate the peer shows
  bool otherCa = false;    // issued by a CA the client does not trust
  PeerAct act = PeerAct::pop3;
  bool tls = true;        // the peer speaks TLS (from the start, or after STLS)
  int maxTlsVersion = 0;  // TLS1_2_VERSION, ...; 0: the library's newest
  bool requireClientCertificate = false;
  const char* server = "pop3s://localhost";
  int boundMs = 5000;  // the connect and the reply bound
  const char* outcome = "completed";
  // The library's reason, as OpenSSL says it, somewhere in the last TLS line; "" for none.
  const char* reason = "";
  // What the peer got, exactly; nullptr: anything but the login.
  const char* received = nullptr;
  // The SNI the peer saw; nullptr: not looked at.
  const char* sni = nullptr;
};

const std::vector<TlsRow>& TlsRows();

inline void PrintTo(const TlsRow& row, std::ostream* out) {
  *out << row.name;
}

// What one run of a row gave, as each runner sees it.
struct TlsRun {
  std::string result;    // "outcome: NAME" or "error: TEXT"
  std::string verdicts;  // one 0/1 per verdict
  std::string tls;       // the last TLS line of the transcript, without "TLS: "
  long elapsedMs = -1;
  int pumps = 0;
  std::string received;
  std::string sni;
};

// The checks every runner makes of a row's run. openSslReasons: the reasons are OpenSSL's own
// words, as the rows give them; other libraries are held to the form of the words.
inline void ExpectAsTheTlsRowSays(const TlsRow& row, const TlsRun& run, bool openSslReasons) {
  EXPECT_EQ(run.result, std::string("outcome: ") + row.outcome) << run.tls;
  const std::string outcome = row.outcome;
  if (outcome == "completed") {
    EXPECT_EQ(run.verdicts, "1");
    EXPECT_EQ(run.tls, "secured");
  } else {
    EXPECT_EQ(run.verdicts, "");
  }
  if (row.received != nullptr) {
    EXPECT_EQ(run.received, row.received);
  } else {
    EXPECT_EQ(run.received.find("USER"), std::string::npos) << run.received;
  }
  if (row.sni != nullptr) {
    EXPECT_EQ(run.sni, row.sni);
  }
  const std::string verifyFailed = "certificate verify failed: ";
  if (outcome.starts_with("certificate")) {
    if (openSslReasons) {
      EXPECT_EQ(run.tls, verifyFailed + row.reason);
    } else {
      EXPECT_TRUE(run.tls.starts_with(verifyFailed)) << run.tls;
      // A reason in words (Wine's system has no text for these statuses).
      EXPECT_EQ(run.tls.find("error "), std::string::npos) << run.tls;
    }
  } else if (openSslReasons && *row.reason != '\0') {
    EXPECT_NE(run.tls.find(row.reason), std::string::npos) << run.tls;
  }
  // Each ends within its bound, whatever the peer does; a flood keeps the windows serviced
  // (about one pump per 20 ms of the bound waited).
  EXPECT_GE(run.elapsedMs, 0);
  EXPECT_LT(run.elapsedMs, row.boundMs * 4);
  if (row.act == PeerAct::flood) {
    EXPECT_GE(run.pumps, 10);
  }
}

}  // namespace tovik::fakes
