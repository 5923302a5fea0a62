// What the connection needs of a system's sockets, and no more: resolve a name, open a socket,
// connect it to one address without blocking, wait until sockets are ready, send and receive
// without blocking, and tell a reset from an orderly end. One implementation per system
// (linux/transport_linux.cpp, win32/transport_win32.cpp); the bounds, the waits' hooks, the
// lines and TLS are the connection's (net/tcp_connection.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::transport {

// Starts the system's sockets; false when they cannot be used. Safe to call more than once.
bool Start();

// The system's numbers of the two address families.
extern const int kInet;
extern const int kInet6;

// One address of a server, in the system's own form (a sockaddr of its family).
struct Address {
  int family = 0;
  int length = 0;
  alignas(8) unsigned char bytes[128] = {};
};

// The addresses of a resolver's list (the system's addrinfo, whatever its name), in order.
template <typename Info>
std::vector<Address> AddressesOf(const Info* list) {
  std::vector<Address> addresses;
  for (const Info* a = list; a != nullptr; a = a->ai_next) {
    Address address;
    if (a->ai_addrlen > sizeof address.bytes) continue;
    address.family = a->ai_family;
    address.length = static_cast<int>(a->ai_addrlen);
    std::memcpy(address.bytes, a->ai_addr, a->ai_addrlen);
    addresses.push_back(address);
  }
  return addresses;
}

// The addresses of host at once, without asking a resolver: a numeric address, or (where the
// system says so) a name that a local file answers. nullopt: only the resolver can tell.
std::optional<std::vector<Address>> ResolveAtOnce(const std::string& host, std::uint16_t port);
// The resolver's answer, blocking as long as it takes: for a thread of its own. Empty when the
// name does not resolve.
std::vector<Address> ResolveBlocking(const std::string& host, std::uint16_t port);

// The result of one send, receive or connect step.
struct Io {
  enum class Status {
    done,        // count bytes went (or came); a connect: connected
    wouldBlock,  // nothing now: wait and try again
    ended,       // the peer ended the stream in order (a send: it had ended before)
    failed,      // a reset, a refused connect, any other failure (error says which)
  };
  Status status = Status::failed;
  std::size_t count = 0;
  int error = 0;
};

// One TCP socket, non-blocking to the caller: Send and Receive never wait.
class Socket {
 public:
  // A TCP socket of family that the programs we start do not inherit; !Valid() when none.
  explicit Socket(int family);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Valid() const;
  int Family() const { return family_; }

  // Starts connecting to address: done, wouldBlock (wait until writable, then FinishConnect)
  // or failed.
  Io StartConnect(const Address& address);
  // After a wait said the connect ended: done, or failed with its error.
  Io FinishConnect();

  Io Send(std::string_view data);
  Io Receive(std::span<char> buffer);
  // Receives, waiting at most timeout for the first byte (wouldBlock when none came): one call
  // where a wait and a receive would be two, for a thread that has nothing else to do.
  Io ReceiveWaiting(std::span<char> buffer, std::chrono::milliseconds timeout);

  // From any thread: ends every wait on this socket (in Wait or ReceiveWaiting) at once. The
  // socket is good for nothing afterwards but to be destroyed.
  void Interrupt();
  bool Interrupted() const;

  std::intptr_t Handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
  int family_ = 0;
  bool peerEnded_ = false;  // the peer's end was seen (where the system needs to note it)
  bool blocking_ = false;   // the socket itself blocks (ReceiveWaiting); Send and Receive do not
  std::int64_t receiveWaitMs_ = 0;        // the receive timeout the socket holds (ReceiveWaiting)
  std::atomic<bool> interrupted_{false};  // Interrupt was called (where waits look at it)
};

// A reset connection (or a connect reset right after it stood), as the system tells it.
bool IsReset(int error);
// The system's words for error, after what: "recv: Connection reset by peer".
std::string Describe(const char* what, int error);

// One socket waited on: readable, writable, or its connect ended (well or not).
struct Waited {
  enum class For { read, write, connect };
  Socket* socket = nullptr;
  For what = For::read;
  bool ready = false;  // set by Wait: ready, or with an error or hang-up to report
};
// Waits until at least one socket is ready or timeout passes (a signal may end it sooner:
// timedOut all the same); failed when the system cannot wait on them.
enum class WaitResult { ready, timedOut, failed };
WaitResult Wait(std::span<Waited> sockets, std::chrono::milliseconds timeout);

}  // namespace tovik::transport
