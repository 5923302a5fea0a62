#include "tests/tls/tls_peer.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace tovik::fakes {

namespace {

using Clock = std::chrono::steady_clock;

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCertificate(EVP_PKEY* key, const char* commonName, long from, long to, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

bool WaitFd(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop) {
  while (!stop && Clock::now() < deadline) {
    pollfd entry{fd, events, 0};
    if (::poll(&entry, 1, 50) > 0) return true;
  }
  return false;
}

}  // namespace

TestCa::TestCa() {
  key_ = EVP_EC_gen("P-256");
  cert_ = NewCertificate(key_, "Tovik Test CA", -3600, 86400, 1);
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  AddExtension(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(cert_, cert_, NID_subject_key_identifier, "hash");
  X509_sign(cert_, key_, EVP_sha256());
  caPem_ = Pem(cert_);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

TestCertificate TestCa::Issue(const CertificateTerms& terms) const {
  static std::atomic<long> serial{100};
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = NewCertificate(key, terms.commonName.c_str(), terms.validFromSeconds,
                              terms.validToSeconds, serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(cert_));
  std::string names;
  for (const std::string& n : terms.names) names += (names.empty() ? "" : ",") + n;
  if (!names.empty()) AddExtension(cert, cert_, NID_subject_alt_name, names);
  AddExtension(cert, cert_, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, cert_, NID_authority_key_identifier, "keyid");
  X509_sign(cert, key_, EVP_sha256());
  TestCertificate out{Pem(cert), Pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

ScriptedPeer::ScriptedPeer(PeerAct act, PeerOptions options)
    : act_(act), options_(std::move(options)) {
  // A client that leaves mid-write must not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string ScriptedPeer::Received() const {
  WaitDone(std::chrono::seconds(20));
  return receivedReady_ ? received_ : std::string();
}

std::string ScriptedPeer::ServerName() const {
  WaitDone(std::chrono::seconds(20));
  return receivedReady_ ? serverName_ : std::string();
}

bool ScriptedPeer::WaitDone(std::chrono::milliseconds bound) const {
  const auto deadline = Clock::now() + bound;
  while (!done_ && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done_;
}

void ScriptedPeer::Run() {
  const auto deadline = Clock::now() + options_.maxRun;
  if (!WaitFd(listenFd_, POLLIN, deadline, stop_)) {
    done_ = true;
    return;
  }
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) {
    Serve(fd);
    ::close(fd);
  }
  receivedReady_ = true;
  done_ = true;
}

// Blocking I/O with short socket time-outs, every loop bounded by maxRun and the stop flag.
void ScriptedPeer::Serve(int fd) {
  const auto deadline = Clock::now() + options_.maxRun;
  timeval slice{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
  auto running = [&] { return !stop_ && Clock::now() < deadline; };

  if (act_ == PeerAct::silentHandshake) {
    while (running()) {
      char sink[4096];
      if (::recv(fd, sink, sizeof sink, 0) == 0) return;
    }
    return;
  }
  if (act_ == PeerAct::resetInHandshake) {
    char hello[4096];
    while (running() && ::recv(fd, hello, sizeof hello, 0) < 0) {
    }
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return;
  }

  // A plain line reader for the STLS prelude and the plain conversation.
  std::string pending;
  auto plainLine = [&](std::string& line) {
    while (running()) {
      const std::size_t lf = pending.find('\n');
      if (lf != std::string::npos) {
        line = pending.substr(0, lf + 1);
        pending.erase(0, lf + 1);
        return true;
      }
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0) return false;
      if (got > 0) pending.append(buffer, static_cast<std::size_t>(got));
    }
    return false;
  };
  auto plainSend = [&](const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };

  if (act_ == PeerAct::stls) {
    std::string line;
    if (!plainSend("+OK ready\r\n") || !plainLine(line)) return;
    received_ += line;
    if (line != "STLS\r\n") return;
    // Injected in the clear, in the same segment: it must never count as a reply.
    if (!plainSend("+OK begin TLS\r\n-ERR [AUTH] injected\r\n")) return;
  }

  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  const bool tls = options_.tls || act_ == PeerAct::stls;
  if (tls) {
    ctx = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(options_.certificate.certPem.data(),
                                   static_cast<int>(options_.certificate.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(options_.certificate.keyPem.data(),
                                  static_cast<int>(options_.certificate.keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (options_.maxTlsVersion != 0) SSL_CTX_set_max_proto_version(ctx, options_.maxTlsVersion);
    if (options_.requireClientCertificate) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int accepted = -1;
    while (running()) {
      accepted = SSL_accept(ssl);
      if (accepted == 1) break;
      const int error = SSL_get_error(ssl, accepted);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE &&
          !(error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) {
        break;
      }
    }
    ERR_clear_error();
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) serverName_ = name;
    if (accepted != 1) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      // The client may have sent its first line before our alert reached it; closing with that
      // line unread would send a reset, which can overtake the alert and drop it unread.
      ::shutdown(fd, SHUT_WR);
      while (running()) {
        char sink[4096];
        const ssize_t got = ::recv(fd, sink, sizeof sink, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      }
      return;
    }
  }

  auto send = [&](const std::string& bytes) {
    if (!tls) return plainSend(bytes);
    std::size_t done = 0;
    while (done < bytes.size() && running()) {
      const int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl, n);
      if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ &&
          !(error == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
        return false;
      }
      ERR_clear_error();
    }
    return done == bytes.size();
  };
  std::string tlsPending;
  auto line = [&](std::string& out) {
    if (!tls) return plainLine(out);
    while (running()) {
      const std::size_t lf = tlsPending.find('\n');
      if (lf != std::string::npos) {
        out = tlsPending.substr(0, lf + 1);
        tlsPending.erase(0, lf + 1);
        return true;
      }
      char buffer[4096];
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) {
        tlsPending.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl, n);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ && !(error == SSL_ERROR_SYSCALL && errno == EAGAIN)) {
        return false;
      }
    }
    return false;
  };

  switch (act_) {
    case PeerAct::silentAfterTls: {
      std::string ignored;
      while (running() && line(ignored)) received_ += ignored;
      break;
    }
    case PeerAct::flood: {
      const std::string chunk(1 << 20, 'x');
      send("+");
      while (running() && send(chunk)) {
      }
      break;
    }
    case PeerAct::pop3:
    case PeerAct::stls: {
      if (act_ == PeerAct::pop3 && !send("+OK ready\r\n")) break;
      std::string command;
      while (running() && line(command)) {
        received_ += command;
        if (command.starts_with("STAT")) {
          send("+OK 2 200\r\n");
        } else {
          send("+OK\r\n");
        }
        if (command.starts_with("QUIT")) break;
      }
      break;
    }
    case PeerAct::silentHandshake:
    case PeerAct::resetInHandshake:
      break;
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
}

}  // namespace tovik::fakes
