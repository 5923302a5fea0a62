// The socket layer on POSIX sockets: non-blocking sockets waited on with poll, every wait
// bounded, the window layer's hooks run while waiting; TLS with OpenSSL over the same socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "core/line_reader.h"
#include "shell/platform/linux/openssl_library_linux.h"
#include "shell/platform/linux/tcp_connection_linux.h"
#include "shell/platform/sockets.h"

namespace tovik {

namespace {

using Clock = std::chrono::steady_clock;

// Short enough that windows repaint smoothly while a check waits.
constexpr std::chrono::milliseconds kPumpSlice{20};

std::mutex hooksMutex;
NetworkWaitHooks hooks;

NetworkWaitHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(hooksMutex);
  return hooks;
}

std::string Describe(const char* what, int error) {
  return std::string(what) + ": " + std::generic_category().message(error);
}

// One connect, reply or send: begin before its first wait, pump between slices, end at the end.
class WaitScope {
 public:
  WaitScope() : hooks_(CurrentHooks()), lastPump_(Clock::now()) {}
  ~WaitScope() {
    if (begun_ && hooks_.end) hooks_.end();
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // True when fd is ready for events (or has an error or hang-up to report) before deadline.
  bool Wait(int fd, short events, Clock::time_point deadline) {
    Begin();
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      // Without a pump there is nothing to do between slices: wait in one go.
      if (hooks_.pump) left = std::min(left, kPumpSlice);
      left = std::min(left, std::chrono::milliseconds(1 << 30));
      pollfd entry{fd, events, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
      Pump();
    }
  }

  // Between reads that did not have to wait: a peer that keeps sending must not keep the
  // windows from being serviced, so the pump runs at least once a slice all the same.
  void Tick() {
    if (hooks_.pump && Clock::now() - lastPump_ >= kPumpSlice) {
      Begin();
      Pump();
    }
  }

  // True when the name lookup has finished (well or not) before deadline.
  bool WaitForLookup(gaicb* lookup, Clock::time_point deadline) {
    Begin();
    gaicb* const list[] = {lookup};
    while (::gai_error(lookup) == EAI_INPROGRESS) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto left = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                 hooks_.pump ? kPumpSlice : std::chrono::milliseconds(1 << 30));
      const timespec slice{static_cast<time_t>(left.count() / 1000),
                           static_cast<long>(left.count() % 1000) * 1000000};
      ::gai_suspend(list, 1, &slice);
      Pump();
    }
    return true;
  }

 private:
  void Begin() {
    if (!begun_) {
      begun_ = true;
      if (hooks_.begin) hooks_.begin();
    }
  }

  void Pump() {
    if (hooks_.pump) hooks_.pump();
    lastPump_ = Clock::now();
  }

  NetworkWaitHooks hooks_;
  bool begun_ = false;
  Clock::time_point lastPump_;
};

// OpenSSL's functions; only called once a handshake has found them loaded.
const OpenSsl& Ssl() {
  return *LoadedTable<OpenSsl>();
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a closed peer; ours
// sends with MSG_NOSIGNAL like the plain path, and leaves every wait to the caller.
int BioWrite(BIO* bio, const char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(Ssl().BIO_get_data(bio)));
  Ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  ssize_t sent;
  do {
    sent = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    Ssl().BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
  return static_cast<int>(sent);
}

int BioRead(BIO* bio, char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(Ssl().BIO_get_data(bio)));
  Ssl().BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
  ssize_t got;
  do {
    got = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
    Ssl().BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  if (got == 0) Ssl().BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(got);
}

long BioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return Ssl().BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  Ssl().BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m =
        Ssl().BIO_meth_new(Ssl().BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tovik socket");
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

// The addresses of host within deadline (nullptr when it does not resolve in time); the lookup
// runs in the resolver's own thread so that the wait is ours to bound and to keep painted.
addrinfo* Resolve(const std::string& host, const std::string& service, Clock::time_point deadline,
                  WaitScope& scope) {
  struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
  };
  // An address written as numbers needs no resolver: no thread, no wait.
  addrinfo numeric{};
  numeric.ai_family = AF_UNSPEC;
  numeric.ai_socktype = SOCK_STREAM;
  numeric.ai_protocol = IPPROTO_TCP;
  numeric.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &numeric, &found) == 0) return found;

  auto lookup = std::make_unique<Lookup>();
  lookup->host = host;
  lookup->service = service;
  lookup->hints.ai_family = AF_UNSPEC;
  lookup->hints.ai_socktype = SOCK_STREAM;
  lookup->hints.ai_protocol = IPPROTO_TCP;
  lookup->request.ar_name = lookup->host.c_str();
  lookup->request.ar_service = lookup->service.c_str();
  lookup->request.ar_request = &lookup->hints;
  gaicb* list[] = {&lookup->request};
  if (::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) return nullptr;
  if (scope.WaitForLookup(&lookup->request, deadline)) {
    return ::gai_error(&lookup->request) == 0 ? lookup->request.ar_result : nullptr;
  }
  switch (::gai_cancel(&lookup->request)) {
    case EAI_ALLDONE:
      if (lookup->request.ar_result != nullptr) ::freeaddrinfo(lookup->request.ar_result);
      break;
    case EAI_NOTCANCELED:
      // Still running in the resolver's thread, which writes into it when done: it must stay.
      lookup.release();
      break;
    default:
      break;
  }
  return nullptr;
}

int OpenSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

class TcpConnection final : public Connection {
 public:
  TcpConnection(std::chrono::milliseconds connectTimeout, std::chrono::milliseconds replyTimeout,
                std::optional<std::uint16_t> portOverride)
      : connectTimeout_(connectTimeout),
        replyTimeout_(replyTimeout),
        portOverride_(portOverride),
        reader_([this](std::span<char> buffer) { return Fill(buffer); }) {}

  ~TcpConnection() override { Close(); }
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool Create() override {
    Close();
    // A host without IPv4 can still reach the server over IPv6.
    for (const int family : {AF_INET, AF_INET6}) {
      fd_ = OpenSocket(family);
      family_ = family;
      if (fd_ >= 0) return true;
    }
    return false;
  }

  bool Connect(const std::string& host, std::uint16_t port) override {
    // A name with a NUL in it would be looked up as its first part only: another host.
    if (host.find('\0') != std::string::npos) return false;
    const std::string service = std::to_string(portOverride_.value_or(port));
    // The name lookup counts against the connect bound, and so does a TLS handshake at once.
    const auto deadline = Clock::now() + connectTimeout_;
    connectDeadline_ = deadline;
    WaitScope scope;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(
        Resolve(host, service, deadline, scope), &::freeaddrinfo);
    const addrinfo* found = addresses.get();
    if (found == nullptr) return false;
    bool connected = false;
    std::size_t left = 0;
    for (const addrinfo* a = found; a; a = a->ai_next) ++left;
    // Each address gets an equal share of what is left of the bound, so an address that never
    // answers (a dead IPv6 route) leaves time for the next one; the last gets all that remains.
    for (const addrinfo* a = found; a && !connected; a = a->ai_next, --left) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      const auto share = (deadline - now) / static_cast<long>(left);
      connected = TryAddress(*a, now + share, scope);
    }
    return connected;
  }

  void WriteAll(std::string_view data) override {
    if (fd_ < 0 || !connected_ || tlsBroken_) throw ConnectionError("send: not connected");
    NotePeerEnd();
    WaitScope scope;
    const auto deadline = Clock::now() + replyTimeout_;
    if (ssl_ != nullptr) return WriteTls(data, scope, deadline);
    while (!data.empty()) {
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!scope.Wait(fd_, POLLOUT, deadline)) throw ConnectionError("send: timed out");
      } else if (peerEnded_) {
        return;  // the stream is over; the next read says so
      } else {
        throw ConnectionError(Describe("send", sent < 0 ? errno : EPIPE));
      }
    }
  }

  ReadStatus ReadLine(std::string& line) override {
    if (fd_ < 0 || !connected_ || tlsBroken_) {
      line.clear();
      return ReadStatus::ended;
    }
    WaitScope scope;
    scope_ = &scope;
    deadline_ = Clock::now() + replyTimeout_;
    struct Reset {
      TcpConnection* self;
      ~Reset() { self->scope_ = nullptr; }
    } reset{this};
    return reader_.ReadLine(line);
  }

  TlsResult StartTls(const std::string& serverName) override {
    if (fd_ < 0 || !connected_ || tlsBroken_ || ssl_ != nullptr) {
      return {TlsStatus::failed, "not connected"};
    }
    // Bytes that came in the clear after the STLS reply are not the server's protected words.
    reader_.DropBuffered();
    const auto deadline = readSince_ ? Clock::now() + connectTimeout_ : connectDeadline_;
    TlsResult result = Handshake(serverName, deadline);
    if (result.status != TlsStatus::ok) {
      FreeTls();
      tlsBroken_ = true;
    }
    return result;
  }

  void Close() override {
    if (ssl_ != nullptr && fd_ >= 0 && !tlsBroken_) {
      // close_notify if the socket takes it now; nothing is waited for.
      Ssl().ERR_clear_error();
      Ssl().SSL_shutdown(ssl_);
      Ssl().ERR_clear_error();
    }
    FreeTls();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    connected_ = false;
  }

 private:
  bool TryAddress(const addrinfo& address, Clock::time_point deadline, WaitScope& scope) {
    // The socket that Create made serves the first address of its family; any other attempt
    // needs a fresh one, since a failed connect leaves a socket unusable.
    if (fd_ < 0 || family_ != address.ai_family || triedOnce_) {
      Close();
      fd_ = OpenSocket(address.ai_family);
      family_ = address.ai_family;
      if (fd_ < 0) return false;
    }
    triedOnce_ = true;
    int result;
    do {
      result = ::connect(fd_, address.ai_addr, address.ai_addrlen);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno == EINPROGRESS) {
      if (!scope.Wait(fd_, POLLOUT, deadline)) return false;
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
      // The connection stood and the server reset it before we looked: not an address that
      // cannot be reached but a reset connection, as it would have been a moment later.
      if (error == ECONNRESET) throw ConnectionError(Describe("connect", error));
      result = error == 0 ? 0 : -1;
    }
    connected_ = result == 0;
    return connected_;
  }

  // A server that ended the stream in an orderly way (FIN) before we send answers what we send
  // with a reset, which can then overtake its end. Noting the end before sending lets such a
  // reset read as the end it follows, not as a failure of the connection. A reset already
  // pending shows as POLLERR and is left a reset.
  void NotePeerEnd() {
    pollfd entry{fd_, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) > 0 && (entry.revents & POLLRDHUP) && !(entry.revents & POLLERR)) {
      peerEnded_ = true;
    }
  }

  // A peer that keeps sending must not keep the check past its bound: the bound and the pump
  // are looked at before every read, not only when a read has to wait.
  bool ReplyTimeLeft() {
    if (!scope_ || Clock::now() >= deadline_) return false;
    scope_->Tick();
    return true;
  }

  SourceRead Fill(std::span<char> buffer) {
    if (ssl_ != nullptr) return FillTls(buffer);
    for (;;) {
      if (!ReplyTimeLeft()) return {SourceRead::Status::timedOut, 0};
      const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (got > 0) {
        readSince_ = true;
        return {SourceRead::Status::data, static_cast<std::size_t>(got)};
      }
      if (got == 0) return {SourceRead::Status::ended, 0};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (peerEnded_) return {SourceRead::Status::ended, 0};
        throw ConnectionError(Describe("recv", errno));
      }
      if (!scope_ || !scope_->Wait(fd_, POLLIN, deadline_)) {
        return {SourceRead::Status::timedOut, 0};
      }
    }
  }

  // Waits as OpenSSL asks after a call that could not go on; false when deadline passes first.
  bool WaitForTls(int error, WaitScope& scope, Clock::time_point deadline) {
    if (error == SSL_ERROR_WANT_READ) return scope.Wait(fd_, POLLIN, deadline);
    if (error == SSL_ERROR_WANT_WRITE) return scope.Wait(fd_, POLLOUT, deadline);
    return false;
  }

  TlsResult Handshake(const std::string& serverName, Clock::time_point deadline) {
    // A name with a NUL in it would be checked as its first part only: another name.
    if (serverName.empty() || serverName.find('\0') != std::string::npos) {
      return {TlsStatus::failed, "no server name to check the certificate against"};
    }
    if (LoadedTable<OpenSsl>() == nullptr) {
      return {TlsStatus::failed, std::string(OpenSsl::kSoname) + " cannot be loaded"};
    }
    Ssl().ERR_clear_error();
    ctx_ = Ssl().SSL_CTX_new(Ssl().TLS_client_method());
    const BIO_METHOD* method = SocketBioMethod();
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
    Ssl().BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd_)));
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
    WaitScope scope;
    for (;;) {
      if (Clock::now() >= deadline) {
        return {TlsStatus::failed, "the handshake did not finish within the connect bound"};
      }
      Ssl().ERR_clear_error();
      errno = 0;
      const int done = Ssl().SSL_connect(ssl_);
      if (done == 1) return {TlsStatus::ok, {}};
      const int error = Ssl().SSL_get_error(ssl_, done);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!WaitForTls(error, scope, deadline)) {
          return {TlsStatus::failed, "the handshake did not finish within the connect bound"};
        }
        continue;
      }
      const long verify = Ssl().SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        Ssl().ERR_clear_error();
        return {KindOfVerifyError(verify), std::string("certificate verify failed: ") +
                                               Ssl().X509_verify_cert_error_string(verify)};
      }
      const int systemError = errno;
      std::string reason = OpenSslReason();
      if (reason.empty()) {
        reason = systemError != 0 ? Describe("handshake", systemError)
                                  : "handshake: the server closed the connection";
      }
      return {TlsStatus::failed, reason};
    }
  }

  SourceRead FillTls(std::span<char> buffer) {
    const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    for (;;) {
      if (!ReplyTimeLeft()) return {SourceRead::Status::timedOut, 0};
      Ssl().ERR_clear_error();
      errno = 0;
      const int got = Ssl().SSL_read(ssl_, buffer.data(), size);
      if (got > 0) return {SourceRead::Status::data, static_cast<std::size_t>(got)};
      const int error = Ssl().SSL_get_error(ssl_, got);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!WaitForTls(error, *scope_, deadline_)) return {SourceRead::Status::timedOut, 0};
        continue;
      }
      if (error == SSL_ERROR_ZERO_RETURN) return {SourceRead::Status::ended, 0};
      const int systemError = errno;
      std::string reason = OpenSslReason();
      if (error == SSL_ERROR_SYSCALL && reason.empty()) {
        if (systemError == 0 || peerEnded_) return {SourceRead::Status::ended, 0};
        throw ConnectionError(Describe("recv", systemError));
      }
      tlsBroken_ = true;
      throw TlsError("TLS: " + (reason.empty() ? std::string("read failed") : reason));
    }
  }

  void WriteTls(std::string_view data, WaitScope& scope, Clock::time_point deadline) {
    while (!data.empty()) {
      Ssl().ERR_clear_error();
      errno = 0;
      const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
      const int sent = Ssl().SSL_write(ssl_, data.data(), size);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      const int error = Ssl().SSL_get_error(ssl_, sent);
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!WaitForTls(error, scope, deadline)) throw ConnectionError("send: timed out");
        continue;
      }
      const int systemError = errno;
      std::string reason = OpenSslReason();
      if (peerEnded_) return;  // the stream is over; the next read says so
      tlsBroken_ = true;
      if (reason.empty())
        throw ConnectionError(Describe("send", systemError ? systemError : EPIPE));
      throw TlsError("TLS: " + reason);
    }
  }

  void FreeTls() {
    if (ssl_ != nullptr) Ssl().SSL_free(ssl_);  // frees its BIO too
    if (ctx_ != nullptr) Ssl().SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
  }

  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds replyTimeout_;
  std::optional<std::uint16_t> portOverride_;
  int fd_ = -1;
  int family_ = AF_UNSPEC;
  bool triedOnce_ = false;
  bool connected_ = false;
  bool peerEnded_ = false;  // the peer's FIN was seen before a send
  bool readSince_ = false;  // a byte has come since the connect
  bool tlsBroken_ = false;  // a TLS handshake or record failed: nothing more goes over it
  Clock::time_point connectDeadline_{};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  LineReader reader_;
  WaitScope* scope_ = nullptr;  // the wait of the ReadLine in progress
  Clock::time_point deadline_{};
};

}  // namespace

bool AfxSocketInit() {
  // Every send passes MSG_NOSIGNAL, so a closed peer gives EPIPE rather than SIGPIPE and the
  // process's signal handling is left alone.
  SetDefaultConnectionFactory([] { return MakeTcpConnection(); });
  return true;
}

std::unique_ptr<Connection> MakeTcpConnection(std::chrono::milliseconds connectTimeout,
                                              std::chrono::milliseconds replyTimeout) {
  return MakeTcpConnectionTo(std::nullopt, connectTimeout, replyTimeout);
}

std::unique_ptr<Connection> MakeTcpConnectionTo(std::optional<std::uint16_t> port,
                                                std::chrono::milliseconds connectTimeout,
                                                std::chrono::milliseconds replyTimeout) {
  return std::make_unique<TcpConnection>(connectTimeout, replyTimeout, port);
}

void SetNetworkWaitHooks(NetworkWaitHooks newHooks) {
  std::lock_guard<std::mutex> lock(hooksMutex);
  hooks = std::move(newHooks);
}

}  // namespace tovik
