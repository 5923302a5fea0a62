// What the connection asks of a TLS library, one engine per library (linux/tls_openssl_linux.cpp,
// win32/tls_schannel_win32.cpp). An engine never waits: when it cannot go on it says whether it
// wants the socket readable or writable, and the connection waits (bounded, hooks run) and
// calls again. It reaches the socket only through the Stream it is given.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/connection.h"
#include "shell/platform/net/transport.h"

namespace tovik::tls {

// The connected socket below the engine, without blocking (transport::Socket's Send and
// Receive, as they are).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual transport::Io Send(std::string_view data) = 0;
  virtual transport::Io Receive(std::span<char> buffer) = 0;
};

struct Step {
  enum class Status {
    done,       // the handshake finished / count bytes were given or taken
    wantRead,   // call again once the socket is readable
    wantWrite,  // call again once the socket is writable
    ended,      // the peer ended the stream (close_notify, or a TCP end)
    failed,     // see failure
  };
  Status status = Status::failed;
  std::size_t count = 0;
  // failed: in a handshake, its kind and the library's reason; after it, the reason is the
  // whole text of the connection's error ("TLS: ...", "recv: ...").
  TlsResult failure;
  // failed after the handshake: the TLS layer itself failed (an alert, a record that does not
  // decrypt; TlsError), not the socket under it.
  bool ofTlsLayer = false;

  static Step Of(Status status, std::size_t count = 0) {
    Step step;
    step.status = status;
    step.count = count;
    return step;
  }
  static Step TlsLayerFailure(std::string reason) {
    Step step = Of(Status::failed);
    step.failure = {TlsStatus::failed, std::move(reason)};
    step.ofTlsLayer = true;
    return step;
  }
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Readies a client of serverName (a DNS name, or an IPv4 or IPv6 literal); a failure when
  // the library cannot start one.
  virtual TlsResult Start(const std::string& serverName) = 0;
  // One step of the handshake, certificate checks included: done only for a server whose
  // certificate holds for the name the engine was started for.
  virtual Step Handshake() = 0;
  // Up to buffer.size() bytes of application data.
  virtual Step Decrypt(std::span<char> buffer) = 0;
  // Takes some of data (count) into records and sends them.
  virtual Step Encrypt(std::string_view data) = 0;
  // close_notify if the socket takes it now; nothing is waited for.
  virtual void CloseNotify() = 0;
};

// The library's engine (one per system build), over stream.
std::unique_ptr<Engine> NewEngine(Stream& stream);

}  // namespace tovik::tls
