// The bounded line reader under every connection: the real socket and the test fakes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/connection.h"

namespace tovik {

// What a byte source gives for one request: some bytes (count > 0), the end of the stream, or
// no byte within the bound the source keeps.
struct SourceRead {
  enum class Status { data, ended, timedOut };
  Status status = Status::ended;
  std::size_t count = 0;
};

// Fills at most buffer.size() bytes. May throw (a reset connection); the throw passes through
// LineReader untouched.
using ByteSource = std::function<SourceRead(std::span<char> buffer)>;

// Splits a byte stream into lines. A line ends at LF; a CR just before the LF goes with it, so
// LF-only peers read the same. Of a longer line only the first kMaxLineBytes bytes are kept and
// the rest up to its LF is read and dropped, so memory stays bounded whatever the peer sends.
// Every other byte, NUL included, is just a byte of the line.
class LineReader {
 public:
  explicit LineReader(ByteSource source, std::size_t bufferBytes = 4096);

  // line: a whole line, without its line break, in line.
  // ended: the stream ended before the next LF; a partial last line is dropped. Stays so.
  // timedOut: the source gave up waiting; the partial line is dropped.
  // line is empty on every result other than line.
  ReadStatus ReadLine(std::string& line);

  // Forgets the bytes read from the source but not yet returned as a line (a connection that
  // turns TLS must not take bytes that came in the clear for protected ones).
  void DropBuffered() { begin_ = end_ = 0; }

 private:
  ByteSource source_;
  // Not zeroed: only bytes the source wrote are read.
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferBytes_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace tovik
