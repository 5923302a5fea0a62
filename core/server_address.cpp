#include "core/server_address.h"

#include <algorithm>

namespace tovik {

namespace {

std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  // At most five digits: no overflow, and leading zeros beyond that are not a port anyone means.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "host", "host:port", "[v6]", "[v6]:port" into address, whose port holds the default.
// bareIsHost: a text of no other form is the host as written (the plain server line); after a
// scheme the host must be a plain name or address.
bool ParseAuthority(std::string_view text, ServerAddress& address, bool bareIsHost) {
  // After a scheme, in every form: a user, a path or a query is not part of a host.
  const auto plain = [&](std::string_view host) {
    return bareIsHost || host.find_first_of("/?#@ ") == std::string_view::npos;
  };
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view inside = text.substr(1, close - 1);
    if (inside.find_first_of("[]") != std::string_view::npos || !plain(inside)) return false;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      const auto port = ParsePort(rest.substr(1));
      if (!port) return false;
      address.port = *port;
    }
    address.host = std::string(inside);
    return true;
  }
  if (text.find_first_of("[]") != std::string_view::npos) return false;
  const std::size_t colons = static_cast<std::size_t>(std::count(text.begin(), text.end(), ':'));
  if (colons == 1) {
    const std::size_t colon = text.find(':');
    const auto port = ParsePort(text.substr(colon + 1));
    if (!port || colon == 0 || !plain(text.substr(0, colon))) return false;
    address.host = std::string(text.substr(0, colon));
    address.port = *port;
    return true;
  }
  // No colon: a name or an IPv4 address. Two or more: an IPv6 address without brackets, which
  // can carry no port.
  if (!bareIsHost && text.empty()) return false;
  if (!plain(text)) return false;
  address.host = std::string(text);
  return true;
}

}  // namespace

std::optional<ServerAddress> ParseServerAddress(std::string_view text) {
  ServerAddress address;
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) {
    if (!ParseAuthority(text, address, true)) return std::nullopt;
    return address;
  }
  std::string name(text.substr(0, scheme));
  // Schemes are case-insensitive ("POP3S://" is what some providers print).
  std::transform(name.begin(), name.end(), name.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (name == "pop3s") {
    address.tls = TlsMode::implicit;
    address.port = kPop3sPort;
  } else if (name == "pop3") {
    address.tls = TlsMode::startTls;
  } else if (name == "imaps") {
    address.tls = TlsMode::implicit;
    address.protocol = MailProtocol::imap;
    address.port = kImapsPort;
  } else if (name == "imap") {
    address.tls = TlsMode::startTls;
    address.protocol = MailProtocol::imap;
    address.port = kImapPort;
  } else {
    return std::nullopt;
  }
  std::string_view authority = text.substr(scheme + 3);
  // "imaps://host/" is what a copied address often looks like; more than that is not ours.
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (!ParseAuthority(authority, address, false) || address.host.empty()) return std::nullopt;
  return address;
}

}  // namespace tovik
