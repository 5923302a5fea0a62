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

enum class ReadStatus {
  line,      // a line was read, its CR LF (or LF) removed
  ended,     // the peer ended the stream before a whole line came
  timedOut,  // no line within the reply bound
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

  // Closes the connection; safe to call more than once.
  virtual void Close() = 0;
};

using ConnectionFactory = std::function<std::unique_ptr<Connection>()>;

// The factory a MailboxCheck uses when it is given none; the platform installs the real one.
void SetDefaultConnectionFactory(ConnectionFactory factory);
const ConnectionFactory& DefaultConnectionFactory();

}  // namespace tovik
