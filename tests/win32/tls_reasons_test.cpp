// The reasons a failed secure connection gives under -v: words for the statuses Schannel and
// the chain engine give most, the number beside them, and never a bare decimal number.
#include <gtest/gtest.h>

#include "shell/platform/win32/tls_reasons_win32.h"

namespace tovik::win32 {
namespace {

TEST(TlsReasons, CommonStatusesInWordsWithTheirNumber) {
  const struct {
    DWORD status;
    const char* text;
  } cases[] = {
      {static_cast<DWORD>(CERT_E_CN_NO_MATCH), "hostname mismatch (0x800B010F)"},
      {static_cast<DWORD>(SEC_E_WRONG_PRINCIPAL), "hostname mismatch (0x80090322)"},
      {static_cast<DWORD>(CERT_E_UNTRUSTEDROOT),
       "self-signed certificate in certificate chain (its root is not trusted) (0x800B0109)"},
      {static_cast<DWORD>(SEC_E_UNTRUSTED_ROOT),
       "certificate chain issued by an authority that is not trusted (0x80090325)"},
      {static_cast<DWORD>(CERT_E_CHAINING), "unable to get local issuer certificate (0x800B010A)"},
      {static_cast<DWORD>(CERT_E_EXPIRED),
       "certificate has expired or is not yet valid (0x800B0101)"},
      {static_cast<DWORD>(SEC_E_CERT_EXPIRED),
       "certificate has expired or is not yet valid (0x80090328)"},
      {static_cast<DWORD>(CRYPT_E_REVOKED), "certificate revoked (0x80092010)"},
      {static_cast<DWORD>(CERT_E_REVOKED), "certificate revoked (0x800B010C)"},
      {static_cast<DWORD>(SEC_E_ALGORITHM_MISMATCH),
       "unsupported protocol (no TLS version or cipher in common) (0x80090331)"},
      {static_cast<DWORD>(SEC_E_UNSUPPORTED_FUNCTION),
       "unsupported protocol (the TLS version is not supported) (0x80090302)"},
      {static_cast<DWORD>(SEC_E_INVALID_TOKEN),
       "wrong version number (the server does not speak TLS here) (0x80090308)"},
      {static_cast<DWORD>(SEC_E_ILLEGAL_MESSAGE),
       "unexpected message or alert from the server (0x80090326)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TlsReasonText(c.status), c.text);
  }
}

TEST(TlsReasons, OtherStatusesGiveTheSystemsTextOrTheNumberInHex) {
  // A status the system has no text for.
  EXPECT_EQ(TlsReasonText(0x8009FFF0), "error 0x8009FFF0");
  // A plain Win32 error: the system's own text (in the user's language), then the number.
  const std::string denied = TlsReasonText(ERROR_ACCESS_DENIED);
  EXPECT_TRUE(denied.ends_with(" (0x00000005)")) << denied;
  EXPECT_GT(denied.size(), std::string(" (0x00000005)").size()) << denied;
  EXPECT_EQ(denied.find("error 5"), std::string::npos) << denied;
}

}  // namespace
}  // namespace tovik::win32
