#include "tests/support/fake_connection.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/line_reader.h"

namespace tovik::fakes {

namespace {

class FakeConnection final : public Connection {
 public:
  FakeConnection(FakeConnectionScript script, std::shared_ptr<FakeConnectionLog> log)
      : script_(std::move(script)),
        log_(std::move(log)),
        reader_([this](std::span<char> buffer) { return Fill(buffer); }) {}

  ~FakeConnection() override {
    log_->events.push_back("destroy");
    log_->open = false;
  }

  bool Create() override {
    log_->events.push_back("create");
    return script_.createOk;
  }

  bool Connect(const std::string& host, std::uint16_t port) override {
    log_->events.push_back("connect " + host + ":" + std::to_string(port));
    log_->open = script_.connectOk;
    return script_.connectOk;
  }

  void WriteAll(std::string_view data) override {
    const int index = writes_++;
    if (index == script_.failingWrite) throw ConnectionError("send: Broken pipe");
    log_->events.push_back("write " + std::string(data));
    log_->writes.emplace_back(data);
  }

  ReadStatus ReadLine(std::string& line) override { return reader_.ReadLine(line); }

  TlsResult StartTls(const std::string& serverName) override {
    log_->events.push_back("starttls " + serverName);
    return script_.tls;
  }

  void Close() override {
    log_->events.push_back("close");
    log_->open = false;
  }

 private:
  SourceRead Fill(std::span<char> buffer) {
    // A bytes chunk may be bigger than the buffer: hand it out in pieces.
    while (next_ < script_.server.size()) {
      FakeChunk& chunk = script_.server[next_];
      switch (chunk.kind) {
        case FakeChunk::Kind::bytes: {
          if (offset_ >= chunk.bytes.size()) {
            ++next_;
            offset_ = 0;
            continue;
          }
          const std::size_t count = std::min(buffer.size(), chunk.bytes.size() - offset_);
          std::memcpy(buffer.data(), chunk.bytes.data() + offset_, count);
          offset_ += count;
          return {SourceRead::Status::data, count};
        }
        case FakeChunk::Kind::ended:
          return {SourceRead::Status::ended, 0};
        case FakeChunk::Kind::timedOut:
          ++next_;
          return {SourceRead::Status::timedOut, 0};
        case FakeChunk::Kind::reset:
          throw ConnectionError("recv: Connection reset by peer");
      }
    }
    return {SourceRead::Status::ended, 0};
  }

  FakeConnectionScript script_;
  std::shared_ptr<FakeConnectionLog> log_;
  LineReader reader_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  int writes_ = 0;
};

}  // namespace

ConnectionFactory FakeConnectionFactory(FakeConnectionScript script,
                                        std::shared_ptr<FakeConnectionLog> log) {
  return [script = std::move(script), log = std::move(log)] {
    return std::make_unique<FakeConnection>(script, log);
  };
}

}  // namespace tovik::fakes
