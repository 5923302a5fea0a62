// A scripted POP3 server on a real TCP socket, for tests: it plays its script to each client
// that connects, in a thread of its own per connection, and records every byte the client sent.
// It runs inside the test's own process, on POSIX sockets or Winsock (fake_socket.h).
//
//   FakePop3Server server(GoodConversation("+OK 2 320"));
//   MailboxCheck check(server.Factory());
//   RunMailboxCheck(check, settings, onVerdict);
//   ... release check ...
//   server.WaitForFinished(1, 5s);
//   EXPECT_EQ(server.Received(0), "USER u\r\nPASS p\r\nSTAT\r\nQUIT\r\n");
//
// Every wait of the server is bounded by options.maxWait and ends when the server is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "tests/support/fake_socket.h"

namespace tovik::fakes {

struct FakeStep {
  enum class Kind { send, receive, close, hangUp, reset, silent };
  Kind kind = Kind::send;
  std::string bytes;    // send: written as they are
  bool isLine = false;  // send: bytes is a line's text; the line end is added per the options
};

// Sends text and a line end (CR LF, or LF alone with options.lfOnly).
FakeStep Line(std::string text);
// Sends bytes exactly as given (no line end added, not touched by lfOnly).
FakeStep Raw(std::string bytes);
// Waits for the client's next line (up to its LF). The script ends if the client leaves.
FakeStep Receive();
// Orderly close: FIN now; what the client still sends is recorded until it closes.
FakeStep CloseHere();
// Closes the socket at once, as a server that exits does: FIN now, and whatever the client
// sends afterwards is answered with a reset by its system.
FakeStep HangUpHere();
// Abortive close: SO_LINGER 0, so the client gets a reset.
FakeStep ResetHere();
// Never answers again; records what comes until the client closes.
FakeStep StaySilent();

using FakeScript = std::vector<FakeStep>;

// A well-behaved server: greeting, +OK to USER and PASS, statReply to STAT, +OK to QUIT.
FakeScript GoodConversation(std::string statReply = "+OK 0 0");

struct FakePop3Options {
  std::string address = "127.0.0.1";         // "::1" for IPv6
  std::uint16_t port = 0;                    // 0: an ephemeral port; 110 inside a private namespace
  bool lfOnly = false;                       // Line() ends with LF alone
  bool oneByteAtATime = false;               // every byte sent in a segment of its own
  std::chrono::milliseconds maxWait{20000};  // bound of each wait of the server
};

class FakePop3Server {
 public:
  // Connection i plays scripts[i]; connections after the last script play the last one again.
  explicit FakePop3Server(std::vector<FakeScript> scripts, FakePop3Options options = {});
  explicit FakePop3Server(FakeScript script, FakePop3Options options = {});
  ~FakePop3Server();  // closes every connection and joins every thread
  FakePop3Server(const FakePop3Server&) = delete;
  FakePop3Server& operator=(const FakePop3Server&) = delete;

  // False when the listening socket could not be made (error() says why).
  bool ok() const { return listening_ != net::kNoSocket; }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }

  // Real TCP connections (MakeTcpConnectionToPort) to this server's port, with these bounds.
  ConnectionFactory Factory(std::chrono::milliseconds replyTimeout = std::chrono::seconds(10),
                            std::chrono::milliseconds connectTimeout = std::chrono::seconds(10));

  // Waits until count connections have been accepted and played to their end (the client
  // gone, or the server's own close); false when bound passes first.
  bool WaitForFinished(std::size_t count, std::chrono::milliseconds bound);
  std::size_t Accepted() const;
  // Every byte the client sent on connection index (0-based) so far.
  std::string Received(std::size_t index) const;

 private:
  struct Peer;
  void AcceptLoop();
  void Play(Peer& peer, const FakeScript& script);
  // endFollows: a close or hang-up is the next step.
  bool SendBytes(Peer& peer, const std::string& bytes, bool endFollows);
  bool ReadSome(Peer& peer);
  bool WaitReady(net::Socket socket, bool forWriting);
  void Drain(Peer& peer);

  std::vector<FakeScript> scripts_;
  FakePop3Options options_;
  std::string error_;
  net::Socket listening_ = net::kNoSocket;
  net::Waiter waiter_;  // every wait of the server's threads; stopped by the destructor
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::thread acceptor_;
};

}  // namespace tovik::fakes
