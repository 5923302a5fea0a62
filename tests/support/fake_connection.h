// An in-memory Connection for tests of the conversation's logic: the server's side is a list of
// chunks handed out in order through the same line reader the real connection uses; everything
// the check does is written to a shared log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/connection.h"

namespace tovik::fakes {

struct FakeChunk {
  enum class Kind { bytes, ended, timedOut, reset };
  Kind kind = Kind::bytes;
  std::string bytes;
};

inline FakeChunk Bytes(std::string bytes) {
  return {FakeChunk::Kind::bytes, std::move(bytes)};
}
// A reply line with CR LF.
inline FakeChunk Reply(const std::string& text) {
  return Bytes(text + "\r\n");
}
inline FakeChunk Ended() {
  return {FakeChunk::Kind::ended, {}};
}
inline FakeChunk TimedOut() {
  return {FakeChunk::Kind::timedOut, {}};
}
// Reading it throws ConnectionError, as a reset connection does.
inline FakeChunk ResetChunk() {
  return {FakeChunk::Kind::reset, {}};
}

struct FakeConnectionScript {
  bool createOk = true;
  bool connectOk = true;
  std::vector<FakeChunk> server;     // after the last chunk the stream has ended
  int failingWrite = -1;             // index of the WriteAll that throws ConnectionError; -1: none
  TlsResult tls{TlsStatus::ok, {}};  // what StartTls gives; the chunks go on after it
};

// What the check did, in order: "create", "connect HOST:PORT", "starttls NAME", "write BYTES",
// "close", "destroy"; tests may append their own events (a verdict) to see where they fall.
struct FakeConnectionLog {
  std::vector<std::string> events;
  std::vector<std::string> writes;  // every WriteAll's bytes
  bool open = false;                // connected and not yet closed or destroyed
};

// A factory that makes one fake connection per call, all playing script and writing to log.
ConnectionFactory FakeConnectionFactory(FakeConnectionScript script,
                                        std::shared_ptr<FakeConnectionLog> log);

}  // namespace tovik::fakes
