#include "core/connection.h"

#include <utility>

namespace tovik {

namespace {

// Set once at start-up by the platform (AfxSocketInit), before any check runs; read on the
// GUI thread only.
ConnectionFactory& DefaultFactorySlot() {
  static ConnectionFactory factory;
  return factory;
}

}  // namespace

TlsResult Connection::StartTls(const std::string&) {
  return {TlsStatus::failed, "this connection cannot do TLS"};
}

void SetDefaultConnectionFactory(ConnectionFactory factory) {
  DefaultFactorySlot() = std::move(factory);
}

const ConnectionFactory& DefaultConnectionFactory() {
  return DefaultFactorySlot();
}

}  // namespace tovik
