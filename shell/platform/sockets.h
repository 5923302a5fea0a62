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
// and the connects share the one connect bound: the server's addresses (IPv4 and IPv6, the
// families taking turns) are tried as RFC 8305 says, the next 250 ms after the last one started
// (or at once when it failed) while the earlier ones go on, and the first to connect wins. A
// reply line that is not whole within the reply bound reads as timedOut, however fast the peer
// sends; a reset or a failing send throws ConnectionError. StartTls turns it into a TLS client
// (OpenSSL on Linux, Schannel on Windows) as Connection::StartTls describes.
//
// Threads: a connection is used by one thread at a time, any thread. On the thread that
// installed the network-wait hooks (the window thread) its waits run them; on any other thread
// no hook runs and each wait goes in one piece, with the same bounds. Close may come from
// another thread while a call waits: the wait ends at once (ReadLine reads ended, Connect
// fails, StartTls fails, WriteAll returns as if the peer had ended), and Close returns once that
// call has left the connection (after 2 s at most; the call then closes it as it returns).
// After a Close, WriteAll throws and ReadLine reads ended until Create is called again.
std::unique_ptr<Connection> MakeTcpConnection(
    std::chrono::milliseconds connectTimeout = kConnectTimeout,
    std::chrono::milliseconds replyTimeout = kReplyTimeout);

// What a blocking network wait does beside waiting: the window layer keeps its windows painted
// through pump (called between poll slices of at most 20 ms) and holds back ticks between begin
// and end. begin and end come once per connect, reply or send that has to wait at all. The
// hooks belong to the thread that installs them; empty hooks uninstall them.
struct NetworkWaitHooks {
  std::function<void()> begin;
  std::function<void()> pump;
  std::function<void()> end;
};
void SetNetworkWaitHooks(NetworkWaitHooks hooks);

}  // namespace tovik
