// The socket layer: real TCP connections for mailbox checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/connection.h"

namespace tovik {

// Starts the socket layer and makes it the default connection factory. False when it cannot.
bool AfxSocketInit();

// A real TCP connection with the given bounds on the connect and on each reply. The name lookup
// and every address of the server (IPv4 and IPv6), tried in turn, share the one connect bound;
// a reply line that is not whole within the reply bound reads as timedOut, however fast the
// peer sends; a reset or a failing send throws ConnectionError. StartTls turns it into a TLS
// client (OpenSSL) as Connection::StartTls describes.
std::unique_ptr<Connection> MakeTcpConnection(
    std::chrono::milliseconds connectTimeout = kConnectTimeout,
    std::chrono::milliseconds replyTimeout = kReplyTimeout);

// What a blocking network wait does beside waiting: the window layer keeps its windows painted
// through pump (called between poll slices of at most 20 ms) and holds back ticks between begin
// and end. begin and end come once per connect, reply or send that has to wait at all.
struct NetworkWaitHooks {
  std::function<void()> begin;
  std::function<void()> pump;
  std::function<void()> end;
};
void SetNetworkWaitHooks(NetworkWaitHooks hooks);

}  // namespace tovik
