// The socket layer: real TCP connections for mailbox checks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/connection.h"

namespace tovik {

// Starts the socket layer and makes it the default connection factory. False when it cannot.
bool AfxSocketInit();

// A real TCP connection with the given bounds on the connect and on each reply.
std::unique_ptr<Connection> MakeTcpConnection(
    std::chrono::milliseconds connectTimeout = kConnectTimeout,
    std::chrono::milliseconds replyTimeout = kReplyTimeout);

// What a blocking network wait does beside waiting: the window layer keeps its windows painted
// through pump (called between short poll slices) and holds back ticks between begin and end.
struct NetworkWaitHooks {
  std::function<void()> begin;
  std::function<void()> pump;
  std::function<void()> end;
};
void SetNetworkWaitHooks(NetworkWaitHooks hooks);

}  // namespace tovik
