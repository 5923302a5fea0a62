// Schannel and the chain engine report failures as numbers, and Wine has no text for most of
// them; a user needs to tell an untrusted CA from a wrong name or a server without TLS.
#include "shell/platform/win32/tls_reasons_win32.h"

#include <cstdio>

#include "shell/platform/win32/wide_text.h"

namespace tovik::win32 {

namespace {

struct Reason {
  DWORD status;
  const char* text;
};

// clang-format off
constexpr Reason kReasons[] = {
    // The certificate and its chain.
    {0x800B0109, "self-signed certificate in certificate chain (its root is not trusted)"},  // CERT_E_UNTRUSTEDROOT
    {0x80090325, "certificate chain issued by an authority that is not trusted"},   // SEC_E_UNTRUSTED_ROOT
    {0x800B010A, "unable to get local issuer certificate"},                         // CERT_E_CHAINING
    {0x800B0112, "certificate issued by a CA that is not trusted"},                 // CERT_E_UNTRUSTEDCA
    {0x80090352, "certificate issued by a CA that is not trusted"},                 // SEC_E_ISSUING_CA_UNTRUSTED
    {0x800B010D, "certificate chain ends in a test root"},                          // CERT_E_UNTRUSTEDTESTROOT
    {0x800B0101, "certificate has expired or is not yet valid"},                    // CERT_E_EXPIRED
    {0x80090328, "certificate has expired or is not yet valid"},                    // SEC_E_CERT_EXPIRED
    {0x800B0102, "certificate validity periods of the chain do not nest"},          // CERT_E_VALIDITYPERIODNESTING
    {0x800B010F, "hostname mismatch"},                                              // CERT_E_CN_NO_MATCH
    {0x80090322, "hostname mismatch"},                                              // SEC_E_WRONG_PRINCIPAL
    {0x800B0114, "certificate name not permitted by the name constraints"},         // CERT_E_INVALID_NAME
    {0x800B010C, "certificate revoked"},                                            // CERT_E_REVOKED
    {0x80092010, "certificate revoked"},                                            // CRYPT_E_REVOKED
    {0x800B010E, "certificate revocation status could not be checked"},             // CERT_E_REVOCATION_FAILURE
    {0x80092012, "certificate revocation status could not be checked"},             // CRYPT_E_NO_REVOCATION_CHECK
    {0x80092013, "certificate revocation server is offline"},                       // CRYPT_E_REVOCATION_OFFLINE
    {0x80090353, "certificate revocation server is offline"},                       // SEC_E_REVOCATION_OFFLINE_C
    {0x800B0110, "unsupported certificate purpose"},                                // CERT_E_WRONG_USAGE
    {0x80090349, "unsupported certificate purpose"},                                // SEC_E_CERT_WRONG_USAGE
    {0x800B0106, "unsupported certificate purpose"},                                // CERT_E_PURPOSE
    {0x800B0103, "certificate used in a role it is not made for"},                  // CERT_E_ROLE
    {0x800B0113, "certificate policy not valid"},                                   // CERT_E_INVALID_POLICY
    {0x80096004, "certificate signature failure"},                                  // TRUST_E_CERT_SIGNATURE
    {0x80096019, "invalid CA certificate (basic constraints)"},                     // TRUST_E_BASIC_CONSTRAINTS
    {0x800B0108, "malformed certificate"},                                          // CERT_E_MALFORMED
    {0x80090327, "certificate unknown (the server's certificate was refused)"},     // SEC_E_CERT_UNKNOWN
    // The handshake and the records.
    {0x80090331, "unsupported protocol (no TLS version or cipher in common)"},      // SEC_E_ALGORITHM_MISMATCH
    {0x80090302, "unsupported protocol (the TLS version is not supported)"},        // SEC_E_UNSUPPORTED_FUNCTION
    {0x80090326, "unexpected message or alert from the server"},                    // SEC_E_ILLEGAL_MESSAGE
    {0x80090308, "wrong version number (the server does not speak TLS here)"},      // SEC_E_INVALID_TOKEN
    {0x8009030F, "bad record mac (a message was altered)"},                         // SEC_E_MESSAGE_ALTERED
    {0x80090330, "decryption failed"},                                              // SEC_E_DECRYPT_FAILURE
    {0x80090317, "the secure session was closed"},                                  // SEC_E_CONTEXT_EXPIRED
    {0x8009033F, "the secure session is being shut down"},                          // SEC_E_SHUTDOWN_IN_PROGRESS
    {0x80090333, "the handshake ended before it was complete"},                     // SEC_E_UNFINISHED_CONTEXT_DELETED
    {0x80090311, "no authority could be contacted"},                                // SEC_E_NO_AUTHENTICATING_AUTHORITY
    {0x8009030E, "no credentials for a secure connection"},                         // SEC_E_NO_CREDENTIALS
    {0x80090305, "the system has no TLS (Schannel) package"},                       // SEC_E_SECPKG_NOT_FOUND
    {0x80090304, "internal error of the system's TLS"},                             // SEC_E_INTERNAL_ERROR
    {0x80090300, "not enough memory for the secure connection"},                    // SEC_E_INSUFFICIENT_MEMORY
};
// clang-format on

std::string Hex(DWORD status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

}  // namespace

std::string TlsReasonText(DWORD status) {
  for (const Reason& reason : kReasons) {
    if (reason.status == status) return std::string(reason.text) + " (" + Hex(status) + ")";
  }
  std::string text = ErrorText(status);
  // ErrorText gives "error N" when the system has no text.
  if (text == "error " + std::to_string(status)) return "error " + Hex(status);
  return text + " (" + Hex(status) + ")";
}

}  // namespace tovik::win32
