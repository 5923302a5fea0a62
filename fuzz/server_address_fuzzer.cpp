// The server text's parser over any text: an address it gives has a port, a host after a scheme
// is a plain name or address, a scheme's case does not matter, and the address written back in
// its own form (scheme, [v6] or host, :port) parses to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/server_address.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

std::string Written(const tovik::ServerAddress& address) {
  const bool imap = address.protocol == tovik::MailProtocol::imap;
  std::string text = address.tls == tovik::TlsMode::implicit   ? (imap ? "imaps://" : "pop3s://")
                     : address.tls == tovik::TlsMode::startTls ? (imap ? "imap://" : "pop3://")
                                                               : "";
  if (address.host.find(':') != std::string::npos) {
    text += "[" + address.host + "]";
  } else {
    text += address.host;
  }
  return text + ":" + std::to_string(address.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = tovik::ParseServerAddress(text);

  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    std::string upper(text);
    for (std::size_t i = 0; i < scheme; ++i) {
      if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    }
    Require(tovik::ParseServerAddress(upper) == address);
  }
  if (!address) return 0;
  Require(address->port != 0);
  // IMAP is only ever asked for by its scheme.
  Require(address->protocol == tovik::MailProtocol::pop3 || address->tls != tovik::TlsMode::none);
  Require(address->host.find_first_of("[]") == std::string::npos);
  if (address->tls != tovik::TlsMode::none) {
    Require(!address->host.empty());
    Require(address->host.find_first_of("/?#@ ") == std::string::npos);
  }
  // The empty text is the one address with an empty host; it has no written form.
  if (address->host.empty()) return 0;
  Require(tovik::ParseServerAddress(Written(*address)) == address);
  return 0;
}
