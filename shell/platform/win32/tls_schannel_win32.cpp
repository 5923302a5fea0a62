// The TLS engine on Schannel: the handshake's tokens and the records over the connection's
// stream, which never blocks; what Schannel has not used yet is kept for the next call. The
// certificate is checked by us after the handshake (schannel_verify_win32.cpp).
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform/net/tls_engine.h"
#include "shell/platform/win32/schannel_verify_win32.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik::tls {

namespace {

using transport::Io;

// Handshake messages (a certificate chain above all) may be large, but not without end.
constexpr std::size_t kMaxHandshakeBytes = 256 * 1024;
// Post-handshake messages (session tickets) a server may send in one connection; more is a
// peer keeping us busy.
constexpr int kMaxPostHandshakeMessages = 8;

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

// The received bytes as the input of a handshake step; what Schannel leaves unused of them is
// said in the second buffer.
struct InputTokens {
  SecBuffer buffers[2]{};
  SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
  explicit InputTokens(std::vector<char>& received) {
    buffers[0].BufferType = SECBUFFER_TOKEN;
    buffers[0].pvBuffer = received.data();
    buffers[0].cbBuffer = static_cast<unsigned long>(received.size());
    buffers[1].BufferType = SECBUFFER_EMPTY;
  }
  InputTokens(const InputTokens&) = delete;
  InputTokens& operator=(const InputTokens&) = delete;
  // The bytes at the end of the input that the step did not use.
  std::size_t Unused() const {
    return buffers[1].BufferType == SECBUFFER_EXTRA ? buffers[1].cbBuffer : 0;
  }
};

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

Step Failed(std::string reason, TlsStatus kind = TlsStatus::failed) {
  Step step = Step::Of(Step::Status::failed);
  step.failure = {kind, std::move(reason)};
  return step;
}

class SchannelEngine final : public Engine {
 public:
  explicit SchannelEngine(Stream& stream) : stream_(stream) {}

  TlsResult Start(const std::string& serverName) override {
    const std::optional<std::wstring> name = win32::Widen(serverName);
    if (!name) return {TlsStatus::failed, "the server name is not UTF-8"};
    name_ = *name;
    IN6_ADDR v6{};
    IN_ADDR v4{};
    int family = AF_UNSPEC;
    // No SNI for an address.
    byAddress_ = IsIpAddress(name_, v6, v4, family);
    if (const SECURITY_STATUS status = session_.Acquire(); status != SEC_E_OK) {
      return {TlsStatus::failed, SecurityText("credentials", status)};
    }
    return {TlsStatus::ok, {}};
  }

  Step Handshake() override {
    if (Step flushed = Flush(); flushed.status != Step::Status::done) return flushed;
    if (verifying_) return Verify();
    wchar_t* target = byAddress_ ? nullptr : const_cast<wchar_t*>(name_.c_str());
    for (;;) {
      if (needInput_) {
        if (received_.size() >= kMaxHandshakeBytes) {
          return Failed("handshake: the server's messages are too large");
        }
        const Step got = ReceiveMore(kMaxHandshakeBytes);
        if (got.status == Step::Status::ended) {
          return Failed("handshake: the server closed the connection");
        }
        if (got.status != Step::Status::done) return got;
      }
      InputTokens in(received_);
      OutputTokens out;
      unsigned long attributes = 0;
      const SECURITY_STATUS status = ::InitializeSecurityContextW(
          &session_.credentials, first_ ? nullptr : &session_.context, target, kContextFlags, 0, 0,
          first_ ? nullptr : &in.desc, 0, first_ ? &session_.context : nullptr, &out.desc,
          &attributes, nullptr);
      if (first_) session_.haveContext = status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED;
      first_ = false;
      if (!out.bytes().empty()) {
        if (FAILED(status) && status != SEC_E_INCOMPLETE_MESSAGE) {
          // The token is the alert that tells the server why: sent if the socket takes it now.
          (void)stream_.Send(out.bytes());
        } else {
          pending_.append(out.bytes());
        }
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        needInput_ = true;
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED &&
          status != SEC_I_INCOMPLETE_CREDENTIALS) {
        return Failed(SecurityText("handshake", status));
      }
      // What Schannel did not use yet stays for the next step (or, once done, the records).
      if (const std::size_t unused = in.Unused(); unused > 0) {
        received_.erase(received_.begin(), received_.end() - static_cast<std::ptrdiff_t>(unused));
      } else if (status != SEC_I_INCOMPLETE_CREDENTIALS) {
        received_.clear();
      }
      // No client certificate is ours to give: the next call goes on without one.
      needInput_ = status == SEC_I_CONTINUE_NEEDED && received_.empty();
      if (status == SEC_E_OK) verifying_ = true;
      if (Step flushed = Flush(); flushed.status != Step::Status::done) return flushed;
      if (verifying_) return Verify();
    }
  }

  Step Decrypt(std::span<char> buffer) override {
    for (;;) {
      if (plainBegin_ < plain_.size()) {
        const std::size_t count = std::min(buffer.size(), plain_.size() - plainBegin_);
        std::memcpy(buffer.data(), plain_.data() + plainBegin_, count);
        plainBegin_ += count;
        return Step::Of(Step::Status::done, count);
      }
      plain_.clear();
      plainBegin_ = 0;
      if (ended_) return Step::Of(Step::Status::ended);
      if (!received_.empty()) {
        const std::size_t before = received_.size();
        if (std::optional<Step> failed = DecryptRecord()) return *failed;
        if (!plain_.empty() || ended_) continue;
        // A record of the protocol's own: the caller looks at its bound before the next.
        if (received_.size() < before) return Step::Of(Step::Status::done, 0);
      }
      if (received_.size() >= MaxRecordBytes()) {
        return Step::TlsLayerFailure("TLS: a record larger than the protocol allows");
      }
      const Step got = ReceiveMore(MaxRecordBytes());
      // A TCP end without close_notify is the end of the stream, as on a plain connection.
      if (got.status != Step::Status::done) return got;
    }
  }

  Step Encrypt(std::string_view data) override {
    if (pending_.empty()) {
      const SecPkgContext_StreamSizes& sizes = session_.sizes;
      const std::size_t piece = std::min<std::size_t>(data.size(), sizes.cbMaximumMessage);
      std::vector<char> record(MaxRecordBytes());
      std::memcpy(record.data() + sizes.cbHeader, data.data(), piece);
      SecBuffer buffers[4]{};
      buffers[0] = {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
      buffers[1] = {static_cast<unsigned long>(piece), SECBUFFER_DATA,
                    record.data() + sizes.cbHeader};
      buffers[2] = {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER,
                    record.data() + sizes.cbHeader + piece};
      buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = ::EncryptMessage(&session_.context, 0, &desc, 0);
      if (status != SEC_E_OK) return Step::TlsLayerFailure(SecurityText("TLS", status));
      pending_.assign(record.data(),
                      buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      pendingTaken_ = piece;
    }
    Step flushed = Flush();
    if (flushed.status == Step::Status::done) flushed.count = pendingTaken_;
    return flushed;
  }

  void CloseNotify() override {
    DWORD type = SCHANNEL_SHUTDOWN;
    SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
    SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
    if (::ApplyControlToken(&session_.context, &controlDesc) != SEC_E_OK) return;
    OutputTokens out;
    unsigned long attributes = 0;
    const SECURITY_STATUS status = ::InitializeSecurityContextW(
        &session_.credentials, &session_.context, nullptr, kContextFlags, 0, 0, nullptr, 0, nullptr,
        &out.desc, &attributes, nullptr);
    if (FAILED(status) || out.bytes().empty()) return;
    (void)stream_.Send(out.bytes());
  }

 private:
  // The most a record can hold on the wire.
  std::size_t MaxRecordBytes() const {
    return session_.sizes.cbHeader + session_.sizes.cbMaximumMessage + session_.sizes.cbTrailer;
  }

  // Sends what is pending: done once all of it went.
  Step Flush() {
    while (!pending_.empty()) {
      const Io sent = stream_.Send(pending_);
      switch (sent.status) {
        case Io::Status::done:
          pending_.erase(0, sent.count);
          continue;
        case Io::Status::wouldBlock:
          return Step::Of(Step::Status::wantWrite);
        case Io::Status::ended:
          return Step::Of(Step::Status::ended);
        case Io::Status::failed:
          return Failed(transport::Describe("send", sent.error));
      }
    }
    return Step::Of(Step::Status::done);
  }

  // More of the encrypted stream into received_, up to limit bytes held.
  Step ReceiveMore(std::size_t limit) {
    char chunk[16 * 1024];
    const std::size_t want = std::min(sizeof chunk, limit - received_.size());
    const Io got = stream_.Receive(std::span<char>(chunk, want));
    switch (got.status) {
      case Io::Status::done:
        received_.insert(received_.end(), chunk, chunk + got.count);
        return Step::Of(Step::Status::done);
      case Io::Status::wouldBlock:
        return Step::Of(Step::Status::wantRead);
      case Io::Status::ended:
        return Step::Of(Step::Status::ended);
      case Io::Status::failed:
        break;
    }
    return Failed(transport::Describe("recv", got.error));
  }

  Step Verify() {
    if (const SECURITY_STATUS status =
            ::QueryContextAttributesW(&session_.context, SECPKG_ATTR_STREAM_SIZES, &session_.sizes);
        status != SEC_E_OK) {
      return Failed(SecurityText("handshake", status));
    }
    const TlsResult verified = VerifyServerCertificate(session_.context, name_);
    if (verified.status != TlsStatus::ok) return Failed(verified.reason, verified.status);
    return Step::Of(Step::Status::done);
  }

  // Decrypts the next record in received_ into plain_; sets ended_ on the peer's close_notify.
  // A failure to report, or nothing.
  std::optional<Step> DecryptRecord() {
    SecBuffer buffers[4]{};
    buffers[0].BufferType = SECBUFFER_DATA;
    buffers[0].pvBuffer = received_.data();
    buffers[0].cbBuffer = static_cast<unsigned long>(received_.size());
    for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::DecryptMessage(&session_.context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return std::nullopt;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      ended_ = true;
      return std::nullopt;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE)
      return Step::TlsLayerFailure(SecurityText("TLS", status));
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
    if (status == SEC_I_RENEGOTIATE) return PostHandshake();
    return std::nullopt;
  }

  std::optional<Step> PostHandshake() {
    if (++session_.postHandshakeMessages > kMaxPostHandshakeMessages) {
      return Step::TlsLayerFailure("TLS: the server keeps renegotiating");
    }
    InputTokens in(received_);
    OutputTokens out;
    unsigned long attributes = 0;
    const SECURITY_STATUS status = ::InitializeSecurityContextW(
        &session_.credentials, &session_.context, nullptr, kContextFlags, 0, 0, &in.desc, 0,
        nullptr, &out.desc, &attributes, nullptr);
    if (status != SEC_E_OK) return Step::TlsLayerFailure(SecurityText("TLS", status));
    if (const std::size_t unused = in.Unused(); unused > 0) {
      received_.erase(received_.begin(), received_.end() - static_cast<std::ptrdiff_t>(unused));
    } else {
      received_.clear();
    }
    return std::nullopt;
  }

  Stream& stream_;
  TlsSession session_;
  std::wstring name_;
  bool byAddress_ = false;
  bool first_ = true;
  bool needInput_ = false;
  bool verifying_ = false;        // the handshake is done: the certificate is checked next
  bool ended_ = false;            // the peer's close_notify came
  std::string pending_;           // tokens or a record not yet sent
  std::size_t pendingTaken_ = 0;  // the bytes of the caller's data in the pending record
  std::vector<char> received_;    // encrypted bytes not yet used (at most one record)
  std::vector<char> plain_;       // decrypted bytes not yet given to the caller
  std::size_t plainBegin_ = 0;
};

}  // namespace

std::unique_ptr<Engine> NewEngine(Stream& stream) {
  return std::make_unique<SchannelEngine>(stream);
}

}  // namespace tovik::tls
