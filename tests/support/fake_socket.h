// The few socket calls the scripted POP3 server makes, one file per system
// (fake_socket_posix.cpp, fake_socket_win32.cpp), so the server itself is written once.
// For test support only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tovik::fakes::net {

using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

struct Listening {
  Socket socket = kNoSocket;
  std::uint16_t port = 0;
  std::string error;  // why there is no socket
};

// A listening TCP socket on address ("127.0.0.1", "::1") and port (0: an ephemeral one).
Listening Listen(const std::string& address, std::uint16_t port, int backlog);
// The next connection (kNoSocket when none could be taken).
Socket Accept(Socket listening);
// Every byte sent in a segment of its own.
void SendEachByteAlone(Socket socket);

// Sends up to size bytes; last: the end of the stream follows these bytes, so they may wait
// to leave with it. The count sent, or -1 when the connection failed.
long Send(Socket socket, const char* data, std::size_t size, bool last);
// Up to size bytes; 0 at the end of the stream, -1 when the connection failed.
long Receive(Socket socket, char* data, std::size_t size);
// Orderly close of the sending half: the peer sees the end of the stream.
void ShutdownSending(Socket socket);
void Close(Socket socket);
// Abortive close: the peer gets a reset.
void Reset(Socket socket);

// Waits on a socket until it is ready, the server stops, or the bound passes; every thread of
// the server waits through one of these, so stopping it wakes them all.
class Waiter {
 public:
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // True when socket can be written (forWriting) or read (a connection waits, bytes or the end
  // of the stream came), and Stop has not been called. A negative bound waits without one
  // (for the acceptor only, which Stop ends).
  bool WaitReady(Socket socket, bool forWriting, std::chrono::milliseconds bound);
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovik::fakes::net
