// Why a secure connection failed, in words, from the status Schannel or the certificate chain
// engine gave.
#pragma once

#include <windows.h>

#include <string>

namespace tovik::win32 {

// Words for the common Schannel (SEC_E_*) and certificate (CERT_E_*, CRYPT_E_*, TRUST_E_*)
// statuses, in the terms OpenSSL uses where it has one ("hostname mismatch"), followed by the
// number in hexadecimal for a search; the system's own text for any other status, or the
// number alone when the system has none.
std::string TlsReasonText(DWORD status);

}  // namespace tovik::win32
