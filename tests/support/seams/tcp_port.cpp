// Real TCP connections to a test's own port.
#include "shell/platform/net/tcp_connection.h"
#include "tests/support/seams.h"

namespace tovik {

std::unique_ptr<Connection> MakeTcpConnectionToPort(std::uint16_t port,
                                                    std::chrono::milliseconds connectTimeout,
                                                    std::chrono::milliseconds replyTimeout) {
  return MakeTcpConnectionTo(port, connectTimeout, replyTimeout);
}

}  // namespace tovik
