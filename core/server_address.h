// What the server text of the settings names: a host, a port and how the connection is secured.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection.h"

namespace tovik {

inline constexpr std::uint16_t kPop3sPort = 995;
inline constexpr std::uint16_t kImapPort = 143;
inline constexpr std::uint16_t kImapsPort = 993;

enum class MailProtocol {
  pop3,
  imap,
};

enum class TlsMode {
  none,      // plain POP3, as a bare host name has always meant
  implicit,  // "pop3s://", "imaps://": TLS from the first byte
  startTls,  // "pop3://", "imap://": STLS or STARTTLS after the greeting, before anything else
};

struct ServerAddress {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  std::uint16_t port = kPop3Port;
  TlsMode tls = TlsMode::none;
  MailProtocol protocol = MailProtocol::pop3;

  bool operator==(const ServerAddress&) const = default;
};

// The forms, all others taken as a bare host:
//   host, 1.2.3.4, ::1            plain, port 110; the text is the host exactly as written
//   host:port, [v6], [v6]:port    plain, that port
//   pop3s://host[:port]           TLS from the start, port 995 unless given ([v6] too)
//   pop3://host[:port]            STARTTLS, port 110 unless given ([v6] too)
//   imaps://host[:port]           IMAP, TLS from the start, port 993 unless given ([v6] too)
//   imap://host[:port]            IMAP, STARTTLS required, port 143 unless given ([v6] too)
// Nothing when the text is malformed: a port that is not 1-65535 in decimal digits, an
// unclosed or misplaced bracket, an unknown scheme, an empty host after a scheme, or a user,
// path or query (any of "/?#@ ") in the host after a scheme, bracketed or not, with a port or not.
std::optional<ServerAddress> ParseServerAddress(std::string_view text);

}  // namespace tovik
