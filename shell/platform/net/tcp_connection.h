// Inside the socket service: a connection to a port of its own choosing, whatever port a check
// asks for (nullopt: the one asked for). The program uses MakeTcpConnection (sockets.h); tests
// reach this through tests/support/seams.h to put a scripted server on a port of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/connection.h"

namespace tovik {

std::unique_ptr<Connection> MakeTcpConnectionTo(std::optional<std::uint16_t> port,
                                                std::chrono::milliseconds connectTimeout,
                                                std::chrono::milliseconds replyTimeout);

}  // namespace tovik
