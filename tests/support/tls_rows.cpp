#include "tests/support/tls_rows.h"

#include <string_view>
#include <utility>

// GCC 12 at -O3 (the cross build) takes the strings of a table this long for uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace tovik::fakes {

namespace {

// Every runner logs in as "u" with the password "p".
constexpr char kLogin[] = "USER u\r\nPASS p\r\nSTAT\r\nQUIT\r\n";
constexpr char kStlsLogin[] = "STLS\r\nUSER u\r\nPASS p\r\nSTAT\r\nQUIT\r\n";
constexpr long kDay = 86400;

TlsRow Verified(const char* name, std::vector<std::string> names, const char* server,
                const char* sni) {
  TlsRow row{name, {std::move(names)}};
  row.act = std::string_view(server).starts_with("pop3://") ? PeerAct::stls : PeerAct::pop3;
  row.server = server;
  row.received = row.act == PeerAct::stls ? kStlsLogin : kLogin;
  row.sni = sni;
  return row;
}

TlsRow Refused(const char* name, CertificateTerms terms, const char* server, const char* outcome,
               const char* reason) {
  TlsRow row{name, std::move(terms)};
  row.server = server;
  row.outcome = outcome;
  row.reason = reason;
  row.received = "";
  return row;
}

TlsRow OfAnotherCa(TlsRow row) {
  row.otherCa = true;
  return row;
}

TlsRow ClientCertificateWanted(const char* name, int maxVersion, const char* server,
                               const char* reason) {
  TlsRow row = Refused(name, {{"DNS:localhost"}}, server, "tlsFailed", reason);
  row.act = std::string_view(server).starts_with("pop3://") ? PeerAct::stls : PeerAct::pop3;
  row.received = row.act == PeerAct::stls ? "STLS\r\n" : "";
  row.maxTlsVersion = maxVersion;
  row.requireClientCertificate = true;
  return row;
}

TlsRow Hostile(const char* name, PeerAct act, bool tls, const char* server, const char* outcome) {
  TlsRow row{name, {{"DNS:localhost"}}};
  row.act = act;
  row.tls = tls;
  row.server = server;
  row.boundMs = 1000;
  row.outcome = outcome;
  return row;
}

}  // namespace

const std::vector<TlsRow>& TlsRows() {
  static const std::vector<TlsRow> rows = {
      // The name as SNI (none for an address); a fully qualified name's trailing dot is in
      // neither the SNI nor the name checked.
      Verified("byName", {"DNS:localhost"}, "pop3s://localhost", "localhost"),
      Verified("byNameTrailingDot", {"DNS:localhost"}, "pop3s://localhost.", "localhost"),
      Verified("stlsByNameTrailingDot", {"DNS:localhost"}, "pop3://localhost.:1", "localhost"),
      Verified("byAddress", {"IP:127.0.0.1"}, "pop3s://127.0.0.1", ""),
      Verified("byAddressBesideAName", {"DNS:other.test", "IP:127.0.0.1"}, "pop3s://127.0.0.1:1",
               ""),
      // Each fault refused before a byte of the login leaves the client.
      OfAnotherCa(Refused("untrusted", {{"DNS:localhost"}}, "pop3s://localhost",
                          "certificateUntrusted", "unable to get local issuer certificate")),
      Refused("expired", {{"DNS:localhost"}, -kDay * 10, -kDay}, "pop3s://localhost",
              "certificateExpired", "certificate has expired"),
      Refused("notYetValid", {{"DNS:localhost"}, kDay, kDay * 10}, "pop3s://localhost",
              "certificateExpired", "certificate is not yet valid"),
      Refused("otherName", {{"DNS:pop.other.test"}}, "pop3s://localhost", "certificateWrongName",
              "hostname mismatch"),
      Refused("partialWildcard", {{"DNS:l*.localdomain"}}, "pop3s://localhost",
              "certificateWrongName", "hostname mismatch"),
      // No subjectAltName: the subject's CN alone names no host.
      Refused("nameInSubjectOnly", {{}, -3600, kDay, "localhost"}, "pop3s://localhost",
              "certificateWrongName", "hostname mismatch"),
      Refused("otherNameTrailingDot", {{"DNS:pop.other.test"}}, "pop3s://localhost.",
              "certificateWrongName", "hostname mismatch"),
      Refused("nameForAnAddress", {{"DNS:localhost"}}, "pop3s://127.0.0.1", "certificateWrongName",
              "IP address mismatch"),
      Refused("otherAddress", {{"IP:127.0.0.9"}}, "pop3s://127.0.0.1", "certificateWrongName",
              "IP address mismatch"),
      // A server that wants a client certificate refuses ours (we have none) in the handshake
      // under TLS 1.2; under TLS 1.3 the handshake is over for the client and the refusal, an
      // alert, is what the first read brings. Either is a connection that could not be made
      // secure. (Wine's Schannel agrees on TLS 1.2 even with a server that offers 1.3.)
      ClientCertificateWanted("clientCertificateTls13", TLS1_3_VERSION, "pop3s://localhost",
                              "alert certificate required"),
      ClientCertificateWanted("clientCertificateTls13AfterStls", TLS1_3_VERSION, "pop3://localhost",
                              "alert certificate required"),
      ClientCertificateWanted("clientCertificateTls12", TLS1_2_VERSION, "pop3s://localhost",
                              "alert handshake failure"),
      // Hostile peers: each ends within its bound (1 s here), as an outcome.
      Hostile("silentInHandshake", PeerAct::silentHandshake, true, "pop3s://localhost",
              "tlsFailed"),
      Hostile("resetInHandshake", PeerAct::resetInHandshake, true, "pop3s://localhost",
              "tlsFailed"),
      Hostile("silentAfterHandshake", PeerAct::silentAfterTls, true, "pop3s://localhost",
              "noGreeting"),
      Hostile("floodWithoutLineEnd", PeerAct::flood, true, "pop3s://localhost", "noGreeting"),
      Hostile("floodWithoutLineEndPlain", PeerAct::flood, false, "localhost", "noGreeting"),
      Hostile("plainServerSpokenToInTls", PeerAct::pop3, false, "pop3s://localhost", "tlsFailed"),
      Hostile("tlsServerSpokenToInPlain", PeerAct::silentHandshake, true, "localhost",
              "noGreeting"),
  };
  return rows;
}

}  // namespace tovik::fakes
