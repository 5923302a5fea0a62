#include "core/line_reader.h"

#include <algorithm>
#include <utility>

namespace tovik {

LineReader::LineReader(ByteSource source, std::size_t bufferBytes)
    : source_(std::move(source)), bufferBytes_(std::max<std::size_t>(bufferBytes, 1)) {
  buffer_ = std::make_unique_for_overwrite<char[]>(bufferBytes_);
}

ReadStatus LineReader::ReadLine(std::string& line) {
  line.clear();
  if (ended_) return ReadStatus::ended;
  // The line is kept up to kMaxLineBytes + 1 bytes, room for the CR of a line of exactly
  // kMaxLineBytes; overflowed says bytes were dropped after that.
  bool overflowed = false;
  for (;;) {
    if (begin_ == end_) {
      const SourceRead got = source_(std::span<char>(buffer_.get(), bufferBytes_));
      if (got.status == SourceRead::Status::ended || got.count == 0) {
        // A source that reports data without bytes is taken as ended: nothing can come.
        ended_ = got.status != SourceRead::Status::timedOut;
        line.clear();
        return ended_ ? ReadStatus::ended : ReadStatus::timedOut;
      }
      begin_ = 0;
      end_ = std::min(got.count, bufferBytes_);
    }
    const char* first = buffer_.get() + begin_;
    const char* last = buffer_.get() + end_;
    const char* lf = std::find(first, last, '\n');
    const std::size_t room = kMaxLineBytes + 1 - line.size();
    const std::size_t piece = static_cast<std::size_t>(lf - first);
    line.append(first, std::min(piece, room));
    if (piece > room) overflowed = true;
    if (lf == last) {
      begin_ = end_;
      continue;
    }
    begin_ += piece + 1;
    // Without a drop, the bytes kept are the whole line and a CR at its end is the line
    // break's. After a drop, the line has more than kMaxLineBytes bytes before its break, so
    // its first kMaxLineBytes bytes are all text.
    if (!overflowed && !line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
    return ReadStatus::line;
  }
}

}  // namespace tovik
