// A scripted peer on 127.0.0.1 for the socket layer's tests, plain or behind OpenSSL, and the
// certificates it shows (made here, in memory, by a CA of the test's own).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tovik::fakes {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;
};

struct CertificateTerms {
  std::vector<std::string> names;  // "DNS:localhost", "IP:127.0.0.1"
  long validFromSeconds = -3600;   // relative to now
  long validToSeconds = 86400;
  std::string commonName = "pop3 test server";  // the subject's CN
};

// A CA that signs the certificates of the test; caPem is what the client is made to trust.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;
  const std::string& caPem() const { return caPem_; }
  TestCertificate Issue(const CertificateTerms& terms) const;

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string caPem_;
};

// What the peer does with each connection.
enum class PeerAct {
  silentHandshake,   // accepts the TCP connection, never answers the client's hello
  resetInHandshake,  // reads the client's hello, then resets the connection
  silentAfterTls,    // completes the handshake, then says nothing
  flood,             // (after the handshake, if TLS) 1 MB chunks without a line end
  pop3,              // a good POP3 conversation: "+OK 2 200" to STAT
  stls,              // plain greeting, "+OK" to STLS (sent with injected, unprotected bytes
                     // after it), then TLS and pop3
};

struct PeerOptions {
  bool tls = true;
  TestCertificate certificate;              // for tls and stls
  std::chrono::milliseconds maxRun{15000};  // bound of everything the peer does per connection
  int maxTlsVersion = 0;                    // TLS1_2_VERSION, ...; 0: the library's newest
  // A client without a certificate is refused: in the handshake (TLS 1.2), or by an alert
  // that follows the client's last handshake message, before any greeting (TLS 1.3).
  bool requireClientCertificate = false;
};

class ScriptedPeer {
 public:
  ScriptedPeer(PeerAct act, PeerOptions options);
  ~ScriptedPeer();  // stops and joins
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Every byte the client sent after the TLS layer (or in plain), of the first connection.
  std::string Received() const;
  // The server name the client sent in its hello (SNI), of the first connection; empty if none.
  std::string ServerName() const;
  // Whether the first connection is over (the peer's bound passed or the client went).
  bool WaitDone(std::chrono::milliseconds bound) const;

 private:
  void Run();
  void Serve(int fd);

  PeerAct act_;
  PeerOptions options_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  mutable std::atomic<bool> receivedReady_{false};
  std::string received_;
  std::string serverName_;
  std::thread thread_;
};

}  // namespace tovik::fakes
