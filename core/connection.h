// The one TCP connection a mailbox check talks over. The real one is the platform's; tests and
// fuzzers give their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovik {

inline constexpr std::uint16_t kPop3Port = 110;
inline constexpr std::chrono::milliseconds kConnectTimeout{30000};
inline constexpr std::chrono::milliseconds kReplyTimeout{30000};
// A reply line keeps at most this many bytes; the rest up to its LF is read and dropped.
inline constexpr std::size_t kMaxLineBytes = 4096;

// A connection that failed other than by its orderly end (reset, failing send). It is not a
// CheckOutcome: it leaves RunMailboxCheck untouched and is reported at the dispatch boundary.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure of the TLS layer itself on a secured connection (an alert, a record that does not
// decrypt), as opposed to one of the socket under it. A server that refuses the client only
// once the handshake is over (TLS 1.3: a missing client certificate) is heard this way at the
// first read.
class TlsError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

enum class ReadStatus {
  line,      // a line was read, its CR LF (or LF) removed
  ended,     // the peer ended the stream before a whole line came
  timedOut,  // no line within the reply bound
};

// How securing a connection ended. The kinds a user can act on are told apart; the rest is
// failed, with the backend's reason.
enum class TlsStatus {
  ok,
  failed,     // no TLS could be agreed: the peer speaks no TLS, a protocol error, a reset,
              // the bound passed
  untrusted,  // the certificate chain does not lead to a trusted root (self-signed, unknown CA)
  expired,    // the certificate (or one of its chain) is out of its validity period
  wrongName,  // the certificate is valid but for another host name or IP address
};

struct TlsResult {
  TlsStatus status = TlsStatus::failed;
  // The backend's own words for what failed (OpenSSL's error string and verify result,
  // Schannel's status text), for diagnosis only; empty on ok. Never holds data sent.
  std::string reason;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Makes the socket; false when none can be made.
  virtual bool Create() = 0;

  // Connects to host, port; false when the name does not resolve, every address refuses or
  // the connect bound passes.
  virtual bool Connect(const std::string& host, std::uint16_t port) = 0;

  // Sends all of data; throws ConnectionError when the connection fails.
  virtual void WriteAll(std::string_view data) = 0;

  // Reads the next line into line; throws ConnectionError on a reset.
  virtual ReadStatus ReadLine(std::string& line) = 0;

  // Makes the connected stream TLS, as the client, and returns how that ended. What a backend
  // must do, whatever library it uses:
  //  - call it only after Connect succeeded; bytes already read but not yet returned by
  //    ReadLine are dropped (they came in the clear and must not pass for protected ones);
  //  - offer TLS 1.2 or newer only; send serverName as SNI unless it is an IP address;
  //  - verify the certificate chain against the system's trust store and the certificate
  //    against serverName: as a DNS name, or as an IP address when serverName is an IPv4 or
  //    IPv6 literal (no brackets). There is no way to skip the check; a failure ends the
  //    handshake, before any application byte is sent;
  //  - finish within the connect bound: what is left of it when nothing has been read since
  //    Connect (TLS from the start), else a connect bound of its own (after STLS); run the
  //    network-wait hooks while waiting, as every other wait does;
  //  - keep memory bounded whatever the peer sends (no renegotiation, the library's record
  //    size limits);
  //  - on ok, WriteAll and ReadLine go over TLS with the same bounds and results as before
  //    (an orderly end of the TLS stream, or a TCP end without close_notify, reads as ended);
  //    a failure of the TLS layer (an alert, a bad record) throws TlsError, one of the socket
  //    ConnectionError; Close sends close_notify if it can without waiting.
  // A failure leaves the connection unusable (WriteAll throws, ReadLine reads ended). The
  // default refuses: a connection that cannot do TLS.
  virtual TlsResult StartTls(const std::string& serverName);

  // Closes the connection; safe to call more than once. The platform's real connection
  // (shell/platform/sockets.h) also takes it from another thread while a call waits, and that
  // wait ends at once.
  virtual void Close() = 0;
};

using ConnectionFactory = std::function<std::unique_ptr<Connection>()>;

// The factory a MailboxCheck uses when it is given none; the platform installs the real one.
void SetDefaultConnectionFactory(ConnectionFactory factory);
const ConnectionFactory& DefaultConnectionFactory();

}  // namespace tovik
