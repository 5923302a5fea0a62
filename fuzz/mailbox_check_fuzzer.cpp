// One whole RunMailboxCheck over a connection whose server bytes come from the input, read
// through the project's line reader. The input's first bytes choose how the bytes arrive
// (chunk and buffer sizes), how the stream ends, and the user ID and password; the rest is
// what the server says. The run must end with an outcome or a ConnectionError, hand over at
// most one verdict, send only the commands the conversation allows, and never show the
// password in the transcript.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.h"
#include "core/line_reader.h"
#include "core/mailbox_check.h"

namespace tovik {
namespace {

struct Shape {
  std::size_t chunk = 1;        // bytes the source hands out per read, at most
  std::size_t bufferBytes = 1;  // the line reader's buffer
  bool createFails = false;
  bool connectFails = false;
  SourceRead::Status end = SourceRead::Status::ended;  // how the stream stops
  bool resetAtEnd = false;                             // a reset instead of the end
  int failingWrite = -1;                               // index of the write that throws, -1: none
  std::string userId;
  std::string password;
  std::string_view server;  // what the server sends
};

void Require(bool condition) {
  if (!condition) std::abort();
}

class InputConnection : public Connection {
 public:
  InputConnection(const Shape& shape, std::vector<std::string>& writes)
      : shape_(shape),
        rest_(shape.server),
        writes_(writes),
        reader_([this](std::span<char> buffer) { return Fill(buffer); }, shape.bufferBytes) {}

  bool Create() override { return !shape_.createFails; }
  bool Connect(const std::string&, std::uint16_t port) override {
    Require(port == kPop3Port);
    return !shape_.connectFails;
  }
  void WriteAll(std::string_view data) override {
    Require(!closed_);
    if (static_cast<int>(writes_.size()) == shape_.failingWrite) {
      throw ConnectionError("send failed");
    }
    writes_.emplace_back(data);
  }
  ReadStatus ReadLine(std::string& line) override {
    Require(!closed_);
    ReadStatus status = reader_.ReadLine(line);
    Require(line.size() <= kMaxLineBytes);
    Require(status == ReadStatus::line || line.empty());
    return status;
  }
  void Close() override { closed_ = true; }

 private:
  SourceRead Fill(std::span<char> buffer) {
    Require(!buffer.empty());
    if (rest_.empty()) {
      if (shape_.resetAtEnd) throw ConnectionError("connection reset");
      return {shape_.end, 0};
    }
    std::size_t n = std::min({buffer.size(), shape_.chunk, rest_.size()});
    std::copy_n(rest_.data(), n, buffer.data());
    rest_.remove_prefix(n);
    return {SourceRead::Status::data, n};
  }

  const Shape& shape_;
  std::string_view rest_;
  std::vector<std::string>& writes_;
  LineReader reader_;
  bool closed_ = false;
};

bool OneLine(std::string_view text) {
  return text.find_first_of("\r\n") == text.npos;
}

std::string Take(std::string_view& input, std::size_t count) {
  count = std::min(count, input.size());
  std::string taken(input.substr(0, count));
  input.remove_prefix(count);
  return taken;
}

std::uint8_t Byte(std::string_view& input) {
  if (input.empty()) return 0;
  auto b = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  return b;
}

}  // namespace
}  // namespace tovik

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Shape shape;
  std::size_t small = Byte(input) % 64;
  shape.chunk = 1 + small * (1 + Byte(input) % 128);
  shape.bufferBytes = 1 + Byte(input) % 8 * 700;
  std::uint8_t flags = Byte(input);
  shape.createFails = (flags & 0x07) == 0x01;
  shape.connectFails = (flags & 0x07) == 0x02;
  shape.end = (flags & 0x08) ? SourceRead::Status::timedOut : SourceRead::Status::ended;
  shape.resetAtEnd = (flags & 0x30) == 0x10;
  shape.failingWrite = (flags & 0x30) == 0x20 ? (flags >> 6) : -1;
  shape.userId = Take(input, Byte(input) % 16);
  shape.password = Take(input, Byte(input) % 16);
  shape.server = input;

  std::vector<std::string> writes;
  std::vector<std::string> transcript;
  Settings settings;
  settings.server = "pop.example.org";
  settings.userId = shape.userId;
  settings.password = shape.password;
  int verdicts = 0;
  bool threw = false;
  CheckOutcome outcome = CheckOutcome::completed;
  {
    MailboxCheck check([&]() -> std::unique_ptr<Connection> {
      return std::make_unique<InputConnection>(shape, writes);
    });
    check.SetTranscript([&](std::string_view direction, std::string_view line) {
      transcript.push_back(std::string(direction) + ":" + std::string(line));
    });
    try {
      outcome = RunMailboxCheck(check, settings, [&](bool) { ++verdicts; });
    } catch (const ConnectionError&) {
      threw = true;
    }
  }
  Require(static_cast<std::size_t>(outcome) < kCheckOutcomeCount);
  Require(verdicts <= 1);
  if (verdicts == 1 && !threw) {
    Require(outcome == CheckOutcome::completed || outcome == CheckOutcome::noQuitReply);
  }
  // Only the four commands, in their order, each once, each one line.
  const std::string expected[] = {"USER " + settings.userId + "\r\n",
                                  "PASS " + settings.password + "\r\n", "STAT\r\n", "QUIT\r\n"};
  Require(writes.size() <= 4);
  for (std::size_t i = 0; i < writes.size(); ++i) Require(writes[i] == expected[i]);
  if (!threw) {
    // How far the conversation got is what the outcome says.
    std::size_t sent = 0;
    switch (outcome) {
      case CheckOutcome::socketFailed:
      case CheckOutcome::connectFailed:
      case CheckOutcome::noGreeting:
      case CheckOutcome::greetingRejected:
        sent = 0;
        break;
      case CheckOutcome::noUserReply:
        sent = 1;
        break;
      case CheckOutcome::userRejected:
        sent = OneLine(settings.userId) ? 1 : 0;  // a user ID with a line break is never sent
        break;
      case CheckOutcome::noPassReply:
        sent = 2;
        break;
      case CheckOutcome::passRejected:
        sent = OneLine(settings.password) ? 2 : 1;
        break;
      case CheckOutcome::noStatReply:
      case CheckOutcome::statRejected:
        sent = 3;
        break;
      case CheckOutcome::noQuitReply:
      case CheckOutcome::completed:
        sent = 4;
        break;
      case CheckOutcome::temporarilyRefused:
        // A refusal of USER or of PASS.
        sent = writes.size() == 2 ? 2 : 1;
        break;
      case CheckOutcome::tlsFailed:
      case CheckOutcome::certificateUntrusted:
      case CheckOutcome::certificateExpired:
      case CheckOutcome::certificateWrongName:
      case CheckOutcome::stlsRefused:
        // A plain server line never asks for TLS.
        std::abort();
    }
    Require(writes.size() == sent);
  }
  for (const std::string& line : transcript) {
    if (line.starts_with("C:PASS")) Require(line == "C:PASS ****");
    if (line.starts_with("S:")) Require(line.size() <= 2 + kMaxLineBytes);
  }
  return 0;
}
