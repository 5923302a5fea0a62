// Schannel's certificate checks (schannel_verify_win32.cpp), for the engine
// (tls_schannel_win32.cpp), and the words both give.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which they need
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <string>

#include "core/connection.h"

namespace tovik::tls {

std::string SecurityText(const char* what, SECURITY_STATUS status);

// Whether text is an IPv4 or IPv6 literal; its bytes and family in v4 or v6 and family.
bool IsIpAddress(const std::wstring& text, IN6_ADDR& v6, IN_ADDR& v4, int& family);

// Checks the server's certificate of the finished handshake in context: a chain to a root the
// Windows store trusts, for server authentication, within its validity, and for serverName (a
// DNS name, or an address among the certificate's IP entries).
TlsResult VerifyServerCertificate(CtxtHandle& context, const std::wstring& serverName);

}  // namespace tovik::tls
