// The socket layer's line reading over a real loopback connection: a scripted peer sends the
// input's segments, each as a send of its own, then ends the stream in an orderly way or with
// a reset. Every line read must be what the bytes say (split at LF, a CR before it dropped, at
// most kMaxLineBytes kept, a partial last line dropped); after a reset, a prefix of those lines.
//
// Input: one flags byte (bit 0: reset at the end; bits 1-3: the reader's pace; bit 4: over TLS,
// each segment a record of its own, the stream ended with close_notify), then segments of one
// length byte and that many bytes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "shell/platform/sockets.h"
#include "tests/support/seams.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

int Listener(std::uint16_t& port) {
  static int fd = -1;
  static std::uint16_t listenPort = 0;
  if (fd < 0) {
    ::signal(SIGPIPE, SIG_IGN);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    Require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(fd, 8) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0);
    listenPort = ntohs(address.sin_port);
  }
  port = listenPort;
  return fd;
}

// A self-signed certificate for 127.0.0.1, made once, and trusted by the client through the
// variable OpenSSL reads for its store.
SSL_CTX* ServerContext() {
  static SSL_CTX* ctx = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400 * 30);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("fuzz peer"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());
    char path[] = "/tmp/tovik-fuzz-ca.XXXXXX";
    const int fd = ::mkstemp(path);
    Require(fd >= 0);
    FILE* file = ::fdopen(fd, "w");
    PEM_write_X509(file, cert);
    std::fclose(file);
    ::setenv("SSL_CERT_FILE", path, 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent", 1);
    // Read once by the first client context; the file is not needed after the process ends.
    std::atexit([] { ::unlink(std::getenv("SSL_CERT_FILE")); });
    SSL_CTX* made = SSL_CTX_new(TLS_server_method());
    Require(made && SSL_CTX_use_certificate(made, cert) == 1 &&
            SSL_CTX_use_PrivateKey(made, key) == 1);
    X509_free(cert);
    EVP_PKEY_free(key);
    return made;
  }();
  return ctx;
}

// The lines the bytes hold, as the reader must give them.
std::vector<std::string> ExpectedLines(std::string_view bytes) {
  std::vector<std::string> lines;
  for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos;) {
    std::string_view line = bytes.substr(0, lf);
    bytes.remove_prefix(lf + 1);
    if (line.size() <= tovik::kMaxLineBytes + 1 && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.emplace_back(line.substr(0, tovik::kMaxLineBytes));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const auto flags = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  const bool reset = flags & 1;
  const bool tls = flags & 0x10;
  SSL_CTX* serverContext = tls ? ServerContext() : nullptr;
  const int paceMicros = ((flags >> 1) & 7) * 50;
  std::vector<std::string> segments;
  std::string all;
  while (!input.empty()) {
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::uint8_t>(input.front()), input.size() - 1);
    segments.emplace_back(input.substr(1, length));
    all += segments.back();
    input.remove_prefix(1 + length);
  }

  std::uint16_t port = 0;
  const int listener = Listener(port);
  std::thread peer([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval bound{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(serverContext);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ssl = nullptr;
      }
    }
    for (const std::string& segment : segments) {
      if (tls) {
        if (ssl == nullptr || segment.empty()) continue;
        if (SSL_write(ssl, segment.data(), static_cast<int>(segment.size())) <= 0) break;
      } else if (::send(fd, segment.data(), segment.size(), MSG_NOSIGNAL) < 0) {
        break;
      }
    }
    if (ssl != nullptr) {
      if (!reset) SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ERR_clear_error();
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      ::shutdown(fd, SHUT_WR);
      // Until the reader is done, so that nothing it might send is answered with a reset.
      char sink[256];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
    }
    ::close(fd);
  });

  const std::vector<std::string> expected = ExpectedLines(all);
  std::vector<std::string> got;
  bool threw = false;
  tovik::ReadStatus last = tovik::ReadStatus::line;
  {
    auto connection =
        tovik::MakeTcpConnectionToPort(port, std::chrono::seconds(5), std::chrono::seconds(5));
    try {
      // A peer that resets at once may do so before the connect is seen: a connection error.
      Require(connection->Create() && connection->Connect("127.0.0.1", port));
      if (tls) Require(connection->StartTls("127.0.0.1").status == tovik::TlsStatus::ok || reset);
      std::string line;
      while (got.size() <= expected.size()) {
        if (paceMicros) std::this_thread::sleep_for(std::chrono::microseconds(paceMicros));
        last = connection->ReadLine(line);
        if (last != tovik::ReadStatus::line) {
          Require(line.empty());
          break;
        }
        Require(line.size() <= tovik::kMaxLineBytes);
        got.push_back(line);
      }
    } catch (const tovik::ConnectionError&) {
      threw = true;
    }
    connection->Close();
  }
  peer.join();

  // Nothing times out here: the peer sends all it has at once.
  Require(last != tovik::ReadStatus::timedOut);
  Require(got.size() <= expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) Require(got[i] == expected[i]);
  if (!reset) Require(!threw && got.size() == expected.size());
  return 0;
}
