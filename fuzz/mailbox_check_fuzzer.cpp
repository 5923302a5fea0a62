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
#include "core/server_address.h"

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
  std::string_view server;      // what the server sends
  TlsMode tls = TlsMode::none;  // pop3:// or pop3s:// in place of the bare name
  bool tlsOk = true;            // what StartTls gives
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
    Require(port == (shape_.tls == TlsMode::implicit ? kPop3sPort : kPop3Port));
    return !shape_.connectFails;
  }
  TlsResult StartTls(const std::string& serverName) override {
    Require(!closed_ && !secured_ && serverName == "pop.example.org" &&
            shape_.tls != TlsMode::none);
    // TLS from the start comes before any read; STLS after the greeting and its reply.
    Require(shape_.tls == TlsMode::startTls || !readAny_);
    if (!shape_.tlsOk) return {TlsStatus::untrusted, "self-signed certificate"};
    secured_ = true;
    return {TlsStatus::ok, {}};
  }
  void WriteAll(std::string_view data) override {
    Require(!closed_);
    // Nothing of the login ever goes out before the connection is secure where it must be.
    if (shape_.tls != TlsMode::none && !data.starts_with("STLS")) Require(secured_);
    if (static_cast<int>(writes_.size()) == shape_.failingWrite) {
      throw ConnectionError("send failed");
    }
    writes_.emplace_back(data);
  }
  ReadStatus ReadLine(std::string& line) override {
    Require(!closed_);
    readAny_ = true;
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
  bool secured_ = false;
  bool readAny_ = false;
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
  // 3, 4: pop3:// (STLS), 5, 6: pop3s://; the even one with a certificate that is refused.
  if ((flags & 0x07) >= 0x03 && (flags & 0x07) <= 0x06) {
    shape.tls = (flags & 0x07) <= 0x04 ? TlsMode::startTls : TlsMode::implicit;
    shape.tlsOk = (flags & 0x07) == 0x03 || (flags & 0x07) == 0x05;
  }
  shape.end = (flags & 0x08) ? SourceRead::Status::timedOut : SourceRead::Status::ended;
  shape.resetAtEnd = (flags & 0x30) == 0x10;
  shape.failingWrite = (flags & 0x30) == 0x20 ? (flags >> 6) : -1;
  shape.userId = Take(input, Byte(input) % 16);
  shape.password = Take(input, Byte(input) % 16);
  shape.server = input;

  std::vector<std::string> writes;
  std::vector<std::string> transcript;
  Settings settings;
  settings.server = shape.tls == TlsMode::startTls   ? "pop3://pop.example.org"
                    : shape.tls == TlsMode::implicit ? "pop3s://pop.example.org"
                                                     : "pop.example.org";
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
  // Only the four commands (after STLS for pop3://), in their order, each once, each one line.
  std::vector<std::string> expected = {"USER " + settings.userId + "\r\n",
                                       "PASS " + settings.password + "\r\n", "STAT\r\n",
                                       "QUIT\r\n"};
  const std::size_t stls = shape.tls == TlsMode::startTls ? 1 : 0;
  if (stls) expected.insert(expected.begin(), "STLS\r\n");
  Require(writes.size() <= expected.size());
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
        sent = writes.size() - stls == 2 ? 2 : 1;
        break;
      case CheckOutcome::loginDisabled:  // IMAP's only
      case CheckOutcome::tlsFailed:
      case CheckOutcome::certificateWrongName:
      case CheckOutcome::certificateExpired:
        std::abort();  // this connection refuses only as untrusted
      case CheckOutcome::certificateUntrusted:
        Require(shape.tls != TlsMode::none && !shape.tlsOk);
        sent = 0;
        break;
      case CheckOutcome::stlsRefused:
        Require(shape.tls == TlsMode::startTls);
        sent = 0;
        break;
    }
    // STLS goes out once the greeting was accepted.
    const bool greeted =
        outcome != CheckOutcome::socketFailed && outcome != CheckOutcome::connectFailed &&
        outcome != CheckOutcome::noGreeting && outcome != CheckOutcome::greetingRejected &&
        !(outcome == CheckOutcome::certificateUntrusted && shape.tls == TlsMode::implicit);
    Require(writes.size() == sent + (stls && greeted ? 1 : 0));
  }
  for (const std::string& line : transcript) {
    if (line.starts_with("C:PASS")) Require(line == "C:PASS ****");
    if (line.starts_with("S:")) Require(line.size() <= 2 + kMaxLineBytes);
  }
  return 0;
}
