// Schannel's certificate checks, apart from its records: the server's chain against the Windows
// certificate store, and the certificate against the name or address the user typed.
#include "shell/platform/win32/schannel_verify_win32.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "shell/platform/win32/tls_reasons_win32.h"
#include "shell/platform/win32/wide_text.h"

namespace tovik::tls {

namespace {

// The SSL policy's flag that leaves out its name check (SECURITY_FLAG_IGNORE_CERT_CN_INVALID,
// defined by a header of another API).
constexpr DWORD kIgnoreCertificateName = 0x00001000;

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
}  // namespace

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

}  // namespace tovik::tls
