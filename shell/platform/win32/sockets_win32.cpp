// The socket layer on Winsock 2: non-blocking sockets, every wait bounded and cut into slices
// between which the window layer's hooks run. A connect is waited on with select, which reports
// a failed connect on every Windows version; data with WSAPoll, which alone tells a reset from
// an orderly close on every system we run on. TLS is Schannel's over the same socket, the
// certificate checked by the system's chain engine against the Windows certificate store.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which they need
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/line_reader.h"
#include "shell/platform/sockets.h"
#include "shell/platform/win32/tcp_connection_win32.h"
#include "shell/platform/win32/tls_reasons_win32.h"
#include "shell/platform/win32/wide_text.h"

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
  return std::string(what) + ": " + win32::ErrorText(static_cast<DWORD>(error));
}

// Milliseconds left until deadline for one slice: at most kPumpSlice when windows are to be
// pumped, never negative.
int SliceMs(Clock::time_point deadline, bool pumping) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  left = std::max(left, std::chrono::milliseconds(0));
  if (pumping) left = std::min(left, kPumpSlice);
  return static_cast<int>(std::min(left, std::chrono::milliseconds(1 << 30)).count());
}

// The result of a name lookup running on a thread of its own. The thread holds its own share,
// so a lookup given up on can finish whenever it likes.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  ADDRINFOW* result = nullptr;
  bool abandoned = false;  // nobody will take the result: the thread frees it
};

// One connect, reply or send: begin before its first wait, pump between slices, end at the end.
class WaitScope {
 public:
  WaitScope() : hooks_(CurrentHooks()), lastPump_(Clock::now()) {}
  ~WaitScope() {
    if (begun_ && hooks_.end) hooks_.end();
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // The events of s (events asked, or an error or hang-up) before deadline; 0 when none came.
  short Poll(SOCKET s, short events, Clock::time_point deadline) {
    Begin();
    for (;;) {
      if (Clock::now() >= deadline) return 0;
      WSAPOLLFD entry{};
      entry.fd = s;
      entry.events = events;
      const int ready = ::WSAPoll(&entry, 1, SliceMs(deadline, bool(hooks_.pump)));
      if (ready > 0) return entry.revents;
      if (ready < 0) return POLLERR;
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

  // True when the connect on s has ended (well or not) before deadline.
  bool WaitConnected(SOCKET s, Clock::time_point deadline) {
    Begin();
    for (;;) {
      if (Clock::now() >= deadline) return false;
      const int ms = SliceMs(deadline, bool(hooks_.pump));
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval slice{ms / 1000, (ms % 1000) * 1000};
      const int ready = ::select(0, nullptr, &writable, &failed, &slice);
      if (ready != 0) return ready > 0;
      Pump();
    }
  }

  // True when the lookup has finished (well or not) before deadline.
  bool WaitForLookup(Lookup& lookup, Clock::time_point deadline) {
    Begin();
    std::unique_lock<std::mutex> lock(lookup.mutex);
    while (!lookup.finished) {
      if (Clock::now() >= deadline) return false;
      const auto slice = std::chrono::milliseconds(SliceMs(deadline, bool(hooks_.pump)));
      lookup.done.wait_for(lock, slice, [&] { return lookup.finished; });
      if (!lookup.finished && hooks_.pump) {
        lock.unlock();
        Pump();
        lock.lock();
      }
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

struct FreeAddresses {
  void operator()(ADDRINFOW* list) const {
    if (list != nullptr) ::FreeAddrInfoW(list);
  }
};
using Addresses = std::unique_ptr<ADDRINFOW, FreeAddresses>;

ADDRINFOW Hints(int flags) {
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  return hints;
}

// The addresses of host within deadline (empty when it does not resolve in time). The system's
// lookup blocks, so it runs on a thread of its own and the wait stays ours to bound and to keep
// painted.
Addresses Resolve(const std::wstring& host, const std::wstring& service, Clock::time_point deadline,
                  WaitScope& scope) {
  // An address written as numbers needs no resolver: no thread, no wait.
  const ADDRINFOW numeric = Hints(AI_NUMERICHOST);
  ADDRINFOW* found = nullptr;
  if (::GetAddrInfoW(host.c_str(), service.c_str(), &numeric, &found) == 0) {
    return Addresses(found);
  }

  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service] {
      const ADDRINFOW hints = Hints(0);
      ADDRINFOW* result = nullptr;
      if (::GetAddrInfoW(host.c_str(), service.c_str(), &hints, &result) != 0) result = nullptr;
      std::lock_guard<std::mutex> lock(lookup->mutex);
      if (lookup->abandoned) {
        if (result != nullptr) ::FreeAddrInfoW(result);
      } else {
        lookup->result = result;
      }
      lookup->finished = true;
      lookup->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  const bool finished = scope.WaitForLookup(*lookup, deadline);
  std::lock_guard<std::mutex> lock(lookup->mutex);
  if (!finished) {
    lookup->abandoned = true;
    return nullptr;
  }
  return Addresses(std::exchange(lookup->result, nullptr));
}

// The system's sockets work once started; every connection may start them, the first does.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// A non-blocking socket that the programs we start do not inherit.
SOCKET OpenSocket(int family) {
  if (!StartWinsock()) return INVALID_SOCKET;
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// ---- TLS helpers ----

// Handshake messages (a certificate chain above all) may be large, but not without end.
constexpr std::size_t kMaxHandshakeBytes = 256 * 1024;
// Post-handshake messages (session tickets) a server may send in one connection; more is a
// peer keeping us busy.
constexpr int kMaxPostHandshakeMessages = 8;
// The SSL policy's flag that leaves out its name check (SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
// defined by a header of another API).
constexpr DWORD kIgnoreCertificateName = 0x00001000;

std::string SecurityText(const char* what, SECURITY_STATUS status) {
  return std::string(what) + ": " + win32::TlsReasonText(static_cast<DWORD>(status));
}

bool IsIpAddress(const std::wstring& text, IN6_ADDR& v6, IN_ADDR& v4, int& family) {
  if (::InetPtonW(AF_INET, text.c_str(), &v4) == 1) {
    family = AF_INET;
    return true;
  }
  if (::InetPtonW(AF_INET6, text.c_str(), &v6) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

// Whether one of the certificate's subject alternative names is as wanted says.
template <class Wanted>
bool AnyAlternativeName(PCCERT_CONTEXT certificate, Wanted&& wanted) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension =
      ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD namesSize = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                             &namesSize)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) found = wanted(names->rgAltEntry[i]);
  ::LocalFree(names);
  return found;
}

// Whether the certificate names the address among its subject alternative names.
bool CertificateNamesAddress(PCCERT_CONTEXT certificate, const void* address, DWORD size) {
  return AnyAlternativeName(certificate, [&](const CERT_ALT_NAME_ENTRY& entry) {
    return entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && entry.IPAddress.cbData == size &&
           std::memcmp(entry.IPAddress.pbData, address, size) == 0;
  });
}

// Whether the certificate has a DNS name among its subject alternative names. Without any, the
// SSL policy takes the subject's CN for the name (Wine's accepts a certificate that names the
// host there alone), which names no host for a certificate of today.
bool CertificateHasDnsNames(PCCERT_CONTEXT certificate) {
  return AnyAlternativeName(certificate, [](const CERT_ALT_NAME_ENTRY& entry) {
    return entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME;
  });
}

// The chain engine's fault bits in words, the first that is set.
std::string ChainFaultText(DWORD faults) {
  static constexpr struct {
    DWORD bit;
    const char* text;
  } kFaults[] = {
      {CERT_TRUST_IS_UNTRUSTED_ROOT, "the chain ends in a root that is not trusted"},
      {CERT_TRUST_IS_PARTIAL_CHAIN, "the chain does not reach a trusted root"},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID, "a signature in the chain does not verify"},
      {CERT_TRUST_IS_REVOKED, "a certificate of the chain is revoked"},
      {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, "the certificate is not for server authentication"},
      {CERT_TRUST_IS_NOT_TIME_VALID, "a certificate of the chain is out of its validity period"},
      {CERT_TRUST_IS_NOT_TIME_NESTED, "the validity periods of the chain do not nest"},
  };
  for (const auto& fault : kFaults) {
    if (faults & fault.bit) return fault.text;
  }
  return "the chain is not valid (0x" +
         [](DWORD v) {
           char text[16];
           std::snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(v));
           return std::string(text);
         }(faults) +
         ")";
}

TlsStatus KindOfPolicyError(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING):
      return TlsStatus::expired;
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return TlsStatus::wrongName;
    default:
      return TlsStatus::untrusted;
  }
}

// Checks the server's certificate: a chain to a root the Windows store trusts, for server
// authentication, within its validity, and for serverName (a DNS name, or an address among the
// certificate's IP entries).
TlsResult VerifyServerCertificate(CtxtHandle& context, const std::wstring& serverName) {
  PCCERT_CONTEXT certificate = nullptr;
  const SECURITY_STATUS got =
      ::QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
  if (got != SEC_E_OK || certificate == nullptr) {
    return {TlsStatus::untrusted, SecurityText("no server certificate", got)};
  }
  struct Release {
    PCCERT_CONTEXT certificate;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ~Release() {
      if (chain != nullptr) ::CertFreeCertificateChain(chain);
      ::CertFreeCertificateContext(certificate);
    }
  } release{certificate};

  char serverAuth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {serverAuth};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  // The chain engine of the current user: the Windows store's roots, the server's
  // intermediates from what it sent.
  if (!::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore, &chainPara,
                                 0, nullptr, &release.chain)) {
    return {TlsStatus::untrusted,
            "certificate verify failed: " + win32::ErrorText(::GetLastError())};
  }
  // The chain's own verdict first: the SSL policy does not weigh every fault of it on every
  // system (Wine's lets a chain pass whose signature does not verify). Revocation is not asked
  // for: there may be no way to the lists from here.
  const DWORD faults = release.chain->TrustStatus.dwErrorStatus &
                       ~(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (faults & ~(CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED)) {
    return {TlsStatus::untrusted, "certificate verify failed: " + ChainFaultText(faults)};
  }
  if (faults != 0) {
    return {TlsStatus::expired, "certificate verify failed: " + ChainFaultText(faults)};
  }
  IN6_ADDR v6{};
  IN_ADDR v4{};
  int family = AF_UNSPEC;
  const bool byAddress = IsIpAddress(serverName, v6, v4, family);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  // An address is matched against the certificate's IP entries below, not as a name.
  ssl.fdwChecks = byAddress ? kIgnoreCertificateName : 0;
  ssl.pwszServerName = const_cast<wchar_t*>(serverName.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, release.chain, &policy, &status)) {
    return {TlsStatus::untrusted,
            "certificate verify failed: " + win32::ErrorText(::GetLastError())};
  }
  if (status.dwError != 0) {
    return {KindOfPolicyError(status.dwError),
            "certificate verify failed: " + win32::TlsReasonText(status.dwError)};
  }
  if (!byAddress && !CertificateHasDnsNames(certificate)) {
    return {TlsStatus::wrongName,
            "certificate verify failed: the certificate names no host among its alternative names"};
  }
  if (byAddress && !(family == AF_INET ? CertificateNamesAddress(certificate, &v4, sizeof v4)
                                       : CertificateNamesAddress(certificate, &v6, sizeof v6))) {
    return {TlsStatus::wrongName,
            "certificate verify failed: the certificate is not for " + win32::Narrow(serverName)};
  }
  return {TlsStatus::ok, {}};
}

// An Schannel client session: its credentials and context, freed together.
struct TlsSession {
  CredHandle credentials{};
  CtxtHandle context{};
  bool haveCredentials = false;
  bool haveContext = false;
  SecPkgContext_StreamSizes sizes{};
  int postHandshakeMessages = 0;

  TlsSession() = default;
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  ~TlsSession() {
    if (haveContext) ::DeleteSecurityContext(&context);
    if (haveCredentials) ::FreeCredentialsHandle(&credentials);
  }

  // TLS 1.2 or newer; the certificate is checked by us, after the handshake.
  SECURITY_STATUS Acquire() {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry{};
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    // Systems without TLS 1.3 in this form refuse the pair: TLS 1.2 alone then.
    for (const DWORD protocols :
         {DWORD{SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT}, DWORD{SP_PROT_TLS1_2_CLIENT}}) {
      cred.grbitEnabledProtocols = protocols;
      status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W),
                                           SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr,
                                           &credentials, &expiry);
      if (status == SEC_E_OK) {
        haveCredentials = true;
        break;
      }
    }
    return status;
  }
};

constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// Output tokens that Schannel allocated; freed however the step ends.
struct OutputTokens {
  SecBuffer buffers[1]{};
  SecBufferDesc desc{SECBUFFER_VERSION, 1, buffers};
  OutputTokens() { buffers[0].BufferType = SECBUFFER_TOKEN; }
  ~OutputTokens() {
    if (buffers[0].pvBuffer != nullptr) ::FreeContextBuffer(buffers[0].pvBuffer);
  }
  std::string_view bytes() const {
    return {static_cast<const char*>(buffers[0].pvBuffer), buffers[0].cbBuffer};
  }
};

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
      socket_ = OpenSocket(family);
      family_ = family;
      if (socket_ != INVALID_SOCKET) return true;
    }
    return false;
  }

  bool Connect(const std::string& host, std::uint16_t port) override {
    // A name with a NUL in it would be looked up as its first part only: another host.
    if (host.find('\0') != std::string::npos) return false;
    const std::optional<std::wstring> wideHost = win32::Widen(host);
    if (!wideHost || wideHost->empty()) return false;
    const std::wstring service = std::to_wstring(portOverride_.value_or(port));
    // The name lookup counts against the connect bound, and so does a TLS handshake at once.
    const auto deadline = Clock::now() + connectTimeout_;
    connectDeadline_ = deadline;
    WaitScope scope;
    const Addresses addresses = Resolve(*wideHost, service, deadline, scope);
    if (!addresses) return false;
    bool connected = false;
    std::size_t left = 0;
    for (const ADDRINFOW* a = addresses.get(); a; a = a->ai_next) ++left;
    // Each address gets an equal share of what is left of the bound, so an address that never
    // answers (a dead IPv6 route) leaves time for the next one; the last gets all that remains.
    for (const ADDRINFOW* a = addresses.get(); a && !connected; a = a->ai_next, --left) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      const auto share = (deadline - now) / static_cast<long>(left);
      connected = TryAddress(*a, now + share, scope);
    }
    return connected;
  }

  void WriteAll(std::string_view data) override {
    if (socket_ == INVALID_SOCKET || !connected_ || tlsBroken_) {
      throw ConnectionError("send: not connected");
    }
    NotePeerEnd();
    WaitScope scope;
    const auto deadline = Clock::now() + replyTimeout_;
    if (tls_) return WriteTls(data, scope, deadline);
    if (!SendRaw(data, scope, deadline)) return;  // the stream is over; the next read says so
  }

  ReadStatus ReadLine(std::string& line) override {
    if (socket_ == INVALID_SOCKET || !connected_ || tlsBroken_) {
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
    if (socket_ == INVALID_SOCKET || !connected_ || tlsBroken_ || tls_) {
      return {TlsStatus::failed, "not connected"};
    }
    // Bytes that came in the clear after the STLS reply are not the server's protected words.
    reader_.DropBuffered();
    const auto deadline = readSince_ ? Clock::now() + connectTimeout_ : connectDeadline_;
    TlsResult result;
    try {
      result = Handshake(serverName, deadline);
    } catch (const ConnectionError& error) {
      // A reset or a failing send in the handshake is the handshake's failure, not the check's.
      result = {TlsStatus::failed, error.what()};
    }
    if (result.status != TlsStatus::ok) {
      tls_.reset();
      tlsBroken_ = true;
    }
    return result;
  }

  void Close() override {
    if (tls_ && socket_ != INVALID_SOCKET && !tlsBroken_) SendCloseNotify();
    tls_.reset();
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    socket_ = INVALID_SOCKET;
    connected_ = false;
  }

 private:
  bool TryAddress(const ADDRINFOW& address, Clock::time_point deadline, WaitScope& scope) {
    // The socket that Create made serves the first address of its family; any other attempt
    // needs a fresh one, since a failed connect leaves a socket unusable.
    if (socket_ == INVALID_SOCKET || family_ != address.ai_family || triedOnce_) {
      Close();
      socket_ = OpenSocket(address.ai_family);
      family_ = address.ai_family;
      if (socket_ == INVALID_SOCKET) return false;
    }
    triedOnce_ = true;
    int result = ::connect(socket_, address.ai_addr, static_cast<int>(address.ai_addrlen));
    if (result != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      if (!scope.WaitConnected(socket_, deadline)) return false;
      const int error = PendingError();
      // The connection stood and the server reset it before we looked: not an address that
      // cannot be reached but a reset connection, as it would have been a moment later.
      if (error == WSAECONNRESET) throw ConnectionError(Describe("connect", error));
      result = error == 0 ? 0 : -1;
    }
    connected_ = result == 0;
    return connected_;
  }

  int PendingError() const {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
      error = ::WSAGetLastError();
    }
    return error;
  }

  // The state of the connection as WSAPoll sees it now: a reset shows as POLLERR (with POLLHUP),
  // the peer's orderly end as POLLHUP alone. recv and select cannot tell the two apart on every
  // system (a reset that came before the first recv can read as an end).
  short PollNow() const {
    WSAPOLLFD entry{};
    entry.fd = socket_;
    entry.events = POLLRDNORM;
    return ::WSAPoll(&entry, 1, 0) > 0 ? entry.revents : 0;
  }

  // A server that ended the stream in an orderly way (FIN) before we send answers what we send
  // with a reset, which can then overtake its end. Noting the end before sending lets such a
  // reset read as the end it follows, not as a failure of the connection. A reset already
  // pending shows as POLLERR and is left a reset.
  void NotePeerEnd() {
    const short events = PollNow();
    if ((events & POLLHUP) && !(events & POLLERR)) peerEnded_ = true;
  }

  // Sends all of data within deadline. False when the peer had ended the stream and the send
  // failed for it; throws on any other failure.
  bool SendRaw(std::string_view data, WaitScope& scope, Clock::time_point deadline) {
    while (!data.empty()) {
      const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
      const int sent = ::send(socket_, data.data(), piece, 0);
      if (sent > 0) {
        data.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      const int error = sent < 0 ? ::WSAGetLastError() : WSAECONNRESET;
      if (error == WSAEWOULDBLOCK) {
        const short events = scope.Poll(socket_, POLLWRNORM, deadline);
        if (events == 0) throw ConnectionError("send: timed out");
        if ((events & POLLWRNORM) == 0 && !peerEnded_) {
          throw ConnectionError(Describe("send", PendingError()));
        }
      } else if (peerEnded_) {
        return false;
      } else {
        throw ConnectionError(Describe("send", error));
      }
    }
    return true;
  }

  [[noreturn]] void ThrowReset(int error) {
    throw ConnectionError(Describe("recv", error == 0 ? WSAECONNRESET : error));
  }

  // Some bytes of the stream into buffer within deadline: data, the peer's end or no byte in
  // time. A reset throws.
  SourceRead ReceiveRaw(std::span<char> buffer, WaitScope* scope, Clock::time_point deadline) {
    for (;;) {
      const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 20));
      const int got = ::recv(socket_, buffer.data(), want, 0);
      if (got > 0) {
        readSince_ = true;
        return {SourceRead::Status::data, static_cast<std::size_t>(got)};
      }
      if (got == 0) {
        if ((PollNow() & POLLERR) && !peerEnded_) ThrowReset(PendingError());
        return {SourceRead::Status::ended, 0};
      }
      const int error = ::WSAGetLastError();
      if (error != WSAEWOULDBLOCK) {
        if (peerEnded_) return {SourceRead::Status::ended, 0};
        ThrowReset(error);
      }
      if (scope == nullptr) return {SourceRead::Status::timedOut, 0};
      const short events = scope->Poll(socket_, POLLRDNORM, deadline);
      if (events == 0) return {SourceRead::Status::timedOut, 0};
      // A reset with nothing left to read: recv would say "ended" on some systems.
      if ((events & POLLERR) && !(events & POLLRDNORM) && !peerEnded_) {
        ThrowReset(PendingError());
      }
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
    if (!ReplyTimeLeft()) return {SourceRead::Status::timedOut, 0};
    if (tls_) return FillTls(buffer);
    return ReceiveRaw(buffer, scope_, deadline_);
  }

  // ---- TLS ----

  // Reads more of the encrypted stream into received_ (at most up to limit bytes held); false
  // when the stream ended or deadline passed first.
  bool ReceiveMore(std::size_t limit, WaitScope& scope, Clock::time_point deadline,
                   SourceRead::Status& status) {
    if (received_.size() >= limit) {
      status = SourceRead::Status::ended;
      return false;
    }
    char chunk[16 * 1024];
    const std::size_t want = std::min(sizeof chunk, limit - received_.size());
    const SourceRead got = ReceiveRaw(std::span<char>(chunk, want), &scope, deadline);
    status = got.status;
    if (got.status != SourceRead::Status::data) return false;
    received_.insert(received_.end(), chunk, chunk + got.count);
    return true;
  }

  TlsResult Handshake(const std::string& serverName, Clock::time_point deadline) {
    // A name with a NUL in it would be checked as its first part only: another name.
    if (serverName.empty() || serverName.find('\0') != std::string::npos) {
      return {TlsStatus::failed, "no server name to check the certificate against"};
    }
    const std::optional<std::wstring> name = win32::Widen(serverName);
    if (!name) return {TlsStatus::failed, "the server name is not UTF-8"};
    IN6_ADDR v6{};
    IN_ADDR v4{};
    int family = AF_UNSPEC;
    // No SNI for an address.
    const bool byAddress = IsIpAddress(*name, v6, v4, family);
    wchar_t* target = byAddress ? nullptr : const_cast<wchar_t*>(name->c_str());

    tls_ = std::make_unique<TlsSession>();
    if (const SECURITY_STATUS status = tls_->Acquire(); status != SEC_E_OK) {
      return {TlsStatus::failed, SecurityText("credentials", status)};
    }
    received_.clear();
    plain_.clear();
    plainBegin_ = 0;
    WaitScope scope;
    const auto timedOut = [] {
      return TlsResult{TlsStatus::failed, "the handshake did not finish within the connect bound"};
    };
    bool first = true;
    bool needInput = false;
    for (;;) {
      if (Clock::now() >= deadline) return timedOut();
      if (needInput) {
        SourceRead::Status status;
        if (!ReceiveMore(kMaxHandshakeBytes, scope, deadline, status)) {
          if (status == SourceRead::Status::timedOut) return timedOut();
          return {TlsStatus::failed, received_.size() >= kMaxHandshakeBytes
                                         ? "handshake: the server's messages are too large"
                                         : "handshake: the server closed the connection"};
        }
      }
      SecBuffer in[2]{};
      in[0].BufferType = SECBUFFER_TOKEN;
      in[0].pvBuffer = received_.data();
      in[0].cbBuffer = static_cast<unsigned long>(received_.size());
      in[1].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      OutputTokens out;
      unsigned long attributes = 0;
      const SECURITY_STATUS status = ::InitializeSecurityContextW(
          &tls_->credentials, first ? nullptr : &tls_->context, target, kContextFlags, 0, 0,
          first ? nullptr : &inDesc, 0, first ? &tls_->context : nullptr, &out.desc, &attributes,
          nullptr);
      if (first) tls_->haveContext = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
      first = false;
      if (!out.bytes().empty() &&
          (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || FAILED(status))) {
        // On a failure the token is the alert that tells the server why: sent if it can be.
        if (!SendRaw(out.bytes(), scope, FAILED(status) ? Clock::now() : deadline) &&
            !FAILED(status)) {
          return {TlsStatus::failed, "handshake: the server closed the connection"};
        }
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        needInput = true;
        continue;
      }
      if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
          status == SEC_I_INCOMPLETE_CREDENTIALS) {
        // What Schannel did not use yet stays for the next step (or, once done, the records).
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
          received_.erase(received_.begin(),
                          received_.end() - static_cast<std::ptrdiff_t>(in[1].cbBuffer));
        } else if (status != SEC_I_INCOMPLETE_CREDENTIALS) {
          received_.clear();
        }
        if (status == SEC_E_OK) break;
        // No client certificate is ours to give: the next call goes on without one.
        needInput = status == SEC_I_CONTINUE_NEEDED && received_.empty();
        continue;
      }
      return {TlsStatus::failed, SecurityText("handshake", status)};
    }
    if (const SECURITY_STATUS status =
            ::QueryContextAttributesW(&tls_->context, SECPKG_ATTR_STREAM_SIZES, &tls_->sizes);
        status != SEC_E_OK) {
      return {TlsStatus::failed, SecurityText("handshake", status)};
    }
    return VerifyServerCertificate(tls_->context, *name);
  }

  // The most a record can hold on the wire.
  std::size_t MaxRecordBytes() const {
    return tls_->sizes.cbHeader + tls_->sizes.cbMaximumMessage + tls_->sizes.cbTrailer;
  }

  SourceRead FillTls(std::span<char> buffer) {
    for (;;) {
      if (plainBegin_ < plain_.size()) {
        const std::size_t count = std::min(buffer.size(), plain_.size() - plainBegin_);
        std::memcpy(buffer.data(), plain_.data() + plainBegin_, count);
        plainBegin_ += count;
        return {SourceRead::Status::data, count};
      }
      plain_.clear();
      plainBegin_ = 0;
      if (tlsEnded_) return {SourceRead::Status::ended, 0};
      if (!received_.empty() && Decrypt()) continue;
      if (tlsEnded_) return {SourceRead::Status::ended, 0};
      if (!ReplyTimeLeft()) return {SourceRead::Status::timedOut, 0};
      SourceRead::Status status;
      if (!ReceiveMore(MaxRecordBytes(), *scope_, deadline_, status)) {
        if (status == SourceRead::Status::timedOut) return {status, 0};
        if (received_.size() >= MaxRecordBytes()) {
          tlsBroken_ = true;
          throw TlsError("TLS: a record larger than the protocol allows");
        }
        // A TCP end without close_notify is the end of the stream, as on a plain connection.
        return {SourceRead::Status::ended, 0};
      }
    }
  }

  // Decrypts the next record in received_ into plain_. False when more bytes are needed (or
  // the record carried nothing for us); sets tlsEnded_ on the peer's close_notify.
  bool Decrypt() {
    SecBuffer buffers[4]{};
    buffers[0].BufferType = SECBUFFER_DATA;
    buffers[0].pvBuffer = received_.data();
    buffers[0].cbBuffer = static_cast<unsigned long>(received_.size());
    for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::DecryptMessage(&tls_->context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return false;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      tlsEnded_ = true;
      return false;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      tlsBroken_ = true;
      throw TlsError(SecurityText("TLS", status));
    }
    std::vector<char> extra;
    for (const SecBuffer& b : buffers) {
      if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
        const char* data = static_cast<const char*>(b.pvBuffer);
        plain_.assign(data, data + b.cbBuffer);
      } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
        const char* data = static_cast<const char*>(b.pvBuffer);
        extra.assign(data, data + b.cbBuffer);
      }
    }
    received_ = std::move(extra);
    // Post-handshake messages (TLS 1.3 session tickets, a key update) go back to the context;
    // a renegotiation proper is refused by it. A few are fine; more keep us busy.
    if (status == SEC_I_RENEGOTIATE) PostHandshake();
    return !plain_.empty();
  }

  void PostHandshake() {
    if (++tls_->postHandshakeMessages > kMaxPostHandshakeMessages) {
      tlsBroken_ = true;
      throw TlsError("TLS: the server keeps renegotiating");
    }
    SecBuffer in[2]{};
    in[0].BufferType = SECBUFFER_TOKEN;
    in[0].pvBuffer = received_.data();
    in[0].cbBuffer = static_cast<unsigned long>(received_.size());
    in[1].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
    OutputTokens out;
    unsigned long attributes = 0;
    const SECURITY_STATUS status =
        ::InitializeSecurityContextW(&tls_->credentials, &tls_->context, nullptr, kContextFlags, 0,
                                     0, &inDesc, 0, nullptr, &out.desc, &attributes, nullptr);
    if (status != SEC_E_OK) {
      tlsBroken_ = true;
      throw TlsError(SecurityText("TLS", status));
    }
    if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      received_.erase(received_.begin(),
                      received_.end() - static_cast<std::ptrdiff_t>(in[1].cbBuffer));
    } else {
      received_.clear();
    }
  }

  void WriteTls(std::string_view data, WaitScope& scope, Clock::time_point deadline) {
    const SecPkgContext_StreamSizes& sizes = tls_->sizes;
    std::vector<char> record(MaxRecordBytes());
    while (!data.empty()) {
      const std::size_t piece = std::min<std::size_t>(data.size(), sizes.cbMaximumMessage);
      std::memcpy(record.data() + sizes.cbHeader, data.data(), piece);
      SecBuffer buffers[4]{};
      buffers[0] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
      buffers[1] = {static_cast<unsigned long>(piece), SECBUFFER_DATA,
                    record.data() + sizes.cbHeader};
      buffers[2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                    record.data() + sizes.cbHeader + piece};
      buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = ::EncryptMessage(&tls_->context, 0, &desc, 0);
      if (status != SEC_E_OK) {
        tlsBroken_ = true;
        throw TlsError(SecurityText("TLS", status));
      }
      const std::size_t total = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
      if (!SendRaw(std::string_view(record.data(), total), scope, deadline)) return;
      data.remove_prefix(piece);
    }
  }

  // close_notify, if the socket takes it now; nothing is waited for.
  void SendCloseNotify() {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (::ApplyControlToken(&tls_->context, &controlDesc) != SEC_E_OK) return;
    OutputTokens out;
    unsigned long attributes = 0;
    const SECURITY_STATUS status =
        ::InitializeSecurityContextW(&tls_->credentials, &tls_->context, nullptr, kContextFlags, 0,
                                     0, nullptr, 0, nullptr, &out.desc, &attributes, nullptr);
    if (FAILED(status) || out.bytes().empty()) return;
    ::send(socket_, out.bytes().data(), static_cast<int>(out.bytes().size()), 0);
  }

  std::chrono::milliseconds connectTimeout_;
  std::chrono::milliseconds replyTimeout_;
  std::optional<std::uint16_t> portOverride_;
  SOCKET socket_ = INVALID_SOCKET;
  int family_ = AF_UNSPEC;
  bool triedOnce_ = false;
  bool connected_ = false;
  bool peerEnded_ = false;  // the peer's FIN was seen before a send
  bool readSince_ = false;  // a byte has come since the connect
  bool tlsBroken_ = false;  // a TLS handshake or record failed: nothing more goes over it
  bool tlsEnded_ = false;   // the peer's close_notify came
  Clock::time_point connectDeadline_{};
  std::unique_ptr<TlsSession> tls_;
  std::vector<char> received_;  // encrypted bytes not yet decrypted (at most one record)
  std::vector<char> plain_;     // decrypted bytes not yet given to the line reader
  std::size_t plainBegin_ = 0;
  LineReader reader_;
  WaitScope* scope_ = nullptr;  // the wait of the ReadLine in progress
  Clock::time_point deadline_{};
};

}  // namespace

bool AfxSocketInit() {
  if (!StartWinsock()) return false;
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
