// The TLS engine on OpenSSL: a client session over a BIO of our own that hands every byte to
// the connection's stream, which never blocks; OpenSSL's "want read/write" goes back to the
// connection, which waits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "shell/platform/linux/openssl_library_linux.h"
#include "shell/platform/net/tls_engine.h"

namespace tovik::tls {

namespace {

using transport::Io;

// OpenSSL's functions; only called once Start has found them loaded.
const OpenSsl& Ssl() {
  return *LoadedTable<OpenSsl>();
}

// The first error of OpenSSL's queue of this thread, in its words; the queue is emptied.
std::string OpenSslReason() {
  std::string reason;
  if (const unsigned long code = Ssl().ERR_get_error()) {
    char text[256];
    Ssl().ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  Ssl().ERR_clear_error();
  return reason;
}

TlsStatus KindOfVerifyError(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsStatus::expired;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return TlsStatus::wrongName;
    default:
      return TlsStatus::untrusted;
  }
}

bool IsIpAddress(const std::string& text) {
  unsigned char bytes[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

Step Want(int error) {
  return Step::Of(error == SSL_ERROR_WANT_READ ? Step::Status::wantRead : Step::Status::wantWrite);
}

Step Failed(std::string reason, TlsStatus kind = TlsStatus::failed) {
  return {Step::Status::failed, 0, {kind, std::move(reason)}};
}

class OpenSslEngine final : public Engine {
 public:
  explicit OpenSslEngine(Stream& stream) : stream_(stream) {}
  ~OpenSslEngine() override {
    if (ssl_ != nullptr) Ssl().SSL_free(ssl_);  // frees its BIO too
    if (ctx_ != nullptr) Ssl().SSL_CTX_free(ctx_);
  }
  OpenSslEngine(const OpenSslEngine&) = delete;
  OpenSslEngine& operator=(const OpenSslEngine&) = delete;

  TlsResult Start(const std::string& serverName) override {
    if (LoadedTable<OpenSsl>() == nullptr) {
      return {TlsStatus::failed, std::string(OpenSsl::kSoname) + " cannot be loaded"};
    }
    Ssl().ERR_clear_error();
    ctx_ = Ssl().SSL_CTX_new(Ssl().TLS_client_method());
    const BIO_METHOD* method = StreamBioMethod();
    if (ctx_ == nullptr || method == nullptr) return {TlsStatus::failed, OpenSslReason()};
    Ssl().SSL_CTX_ctrl(ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR where set), nothing else.
    if (Ssl().SSL_CTX_set_default_verify_paths(ctx_) != 1)
      return {TlsStatus::failed, OpenSslReason()};
    Ssl().SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // No renegotiation: a peer could keep us busy with it. A TCP end without close_notify is
    // the end of the stream, as on a plain connection (a cut line is dropped anyway).
    Ssl().SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    Ssl().SSL_CTX_ctrl(ctx_, SSL_CTRL_MODE, SSL_MODE_RELEASE_BUFFERS, nullptr);
    ssl_ = Ssl().SSL_new(ctx_);
    if (ssl_ == nullptr) return {TlsStatus::failed, OpenSslReason()};
    BIO* bio = Ssl().BIO_new(method);
    if (bio == nullptr) return {TlsStatus::failed, OpenSslReason()};
    Ssl().BIO_set_data(bio, this);
    Ssl().SSL_set_bio(ssl_, bio, bio);
    if (IsIpAddress(serverName)) {
      // An address is checked against the certificate's IP entries; no SNI for it.
      if (Ssl().X509_VERIFY_PARAM_set1_ip_asc(Ssl().SSL_get0_param(ssl_), serverName.c_str()) !=
          1) {
        return {TlsStatus::failed, OpenSslReason()};
      }
    } else {
      // The name is looked for among the subject alternative names only: a certificate that
      // names the host in its subject's CN alone is not for it, as CAs and browsers hold.
      Ssl().SSL_set_hostflags(
          ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (Ssl().SSL_ctrl(ssl_, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                         const_cast<char*>(serverName.c_str())) != 1 ||
          Ssl().SSL_set1_host(ssl_, serverName.c_str()) != 1) {
        return {TlsStatus::failed, OpenSslReason()};
      }
    }
    return {TlsStatus::ok, {}};
  }

  Step Handshake() override {
    Begin();
    const int done = Ssl().SSL_connect(ssl_);
    if (done == 1) return Step::Of(Step::Status::done);
    const int error = Ssl().SSL_get_error(ssl_, done);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Want(error);
    const long verify = Ssl().SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      Ssl().ERR_clear_error();
      return Failed(
          std::string("certificate verify failed: ") + Ssl().X509_verify_cert_error_string(verify),
          KindOfVerifyError(verify));
    }
    std::string reason = OpenSslReason();
    if (reason.empty()) {
      reason = last_.status == Io::Status::failed ? transport::Describe("handshake", last_.error)
                                                  : "handshake: the server closed the connection";
    }
    return Failed(reason);
  }

  Step Decrypt(std::span<char> buffer) override {
    Begin();
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    const int got = Ssl().SSL_read(ssl_, buffer.data(), size);
    if (got > 0) return Step::Of(Step::Status::done, static_cast<std::size_t>(got));
    const int error = Ssl().SSL_get_error(ssl_, got);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Want(error);
    if (error == SSL_ERROR_ZERO_RETURN) return Step::Of(Step::Status::ended);
    std::string reason = OpenSslReason();
    if (error == SSL_ERROR_SYSCALL && reason.empty()) {
      if (last_.status != Io::Status::failed) return Step::Of(Step::Status::ended);
      return Failed(transport::Describe("recv", last_.error));
    }
    return Step::TlsLayerFailure("TLS: " + (reason.empty() ? std::string("read failed") : reason));
  }

  Step Encrypt(std::string_view data) override {
    Begin();
    const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    const int sent = Ssl().SSL_write(ssl_, data.data(), size);
    if (sent > 0) return Step::Of(Step::Status::done, static_cast<std::size_t>(sent));
    const int error = Ssl().SSL_get_error(ssl_, sent);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Want(error);
    std::string reason = OpenSslReason();
    if (last_.status == Io::Status::ended) return Step::Of(Step::Status::ended);
    if (reason.empty()) {
      return Failed(transport::Describe("send", last_.error != 0 ? last_.error : EPIPE));
    }
    return Step::TlsLayerFailure("TLS: " + reason);
  }

  void CloseNotify() override {
    Ssl().ERR_clear_error();
    Ssl().SSL_shutdown(ssl_);
    Ssl().ERR_clear_error();
  }

 private:
  void Begin() {
    Ssl().ERR_clear_error();
    last_ = {Io::Status::done};
  }

  static OpenSslEngine& Of(BIO* bio) {
    return *static_cast<OpenSslEngine*>(Ssl().BIO_get_data(bio));
  }

  static int BioWrite(BIO* bio, const char* data, int size) {
    OpenSslEngine& self = Of(bio);
    Ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const Io sent = self.stream_.Send(std::string_view(data, static_cast<std::size_t>(size)));
    if (sent.status == Io::Status::done) return static_cast<int>(sent.count);
    if (sent.status == Io::Status::wouldBlock) {
      Ssl().BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    } else {
      self.last_ = sent;
    }
    return -1;
  }

  static int BioRead(BIO* bio, char* data, int size) {
    OpenSslEngine& self = Of(bio);
    Ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    const Io got = self.stream_.Receive(std::span<char>(data, static_cast<std::size_t>(size)));
    switch (got.status) {
      case Io::Status::done:
        return static_cast<int>(got.count);
      case Io::Status::wouldBlock:
        Ssl().BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
        return -1;
      case Io::Status::ended:
        Ssl().BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        return 0;
      case Io::Status::failed:
        break;
    }
    self.last_ = got;
    return -1;
  }

  static long BioCtrl(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return Ssl().BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
      default:
        return 0;
    }
  }

  static int BioCreate(BIO* bio) {
    Ssl().BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* StreamBioMethod() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m =
          Ssl().BIO_meth_new(Ssl().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovik stream");
      if (m != nullptr) {
        Ssl().BIO_meth_set_write(m, BioWrite);
        Ssl().BIO_meth_set_read(m, BioRead);
        Ssl().BIO_meth_set_ctrl(m, BioCtrl);
        Ssl().BIO_meth_set_create(m, BioCreate);
      }
      return m;
    }();
    return method;
  }

  Stream& stream_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  Io last_{Io::Status::done};  // what the stream said last, when it failed or ended
};

}  // namespace

std::unique_ptr<Engine> NewEngine(Stream& stream) {
  return std::make_unique<OpenSslEngine>(stream);
}

}  // namespace tovik::tls
