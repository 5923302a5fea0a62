// One whole IMAP mailbox check (imaps:// or imap://) over a connection whose server bytes come
// from the input, read through the project's line reader; then the same bytes once more as the
// responses the watch reads in IDLE. The input's first bytes choose how the bytes arrive, the
// form and the user ID and password; the rest is what the server says. The run must end with an
// outcome, hand over at most one verdict, send nothing before the connection is secure but the
// commands that carry nothing of the login, and never show the password or its PLAIN encoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.h"
#include "core/imap_session.h"
#include "core/line_reader.h"
#include "core/mailbox_check.h"

namespace tovik {
namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Shape {
  std::size_t chunk = 1;
  std::size_t bufferBytes = 1;
  bool startTls = false;
  bool tlsOk = true;
  SourceRead::Status end = SourceRead::Status::ended;
  std::string userId;
  std::string password;
  std::string_view server;
};

class InputConnection : public Connection {
 public:
  InputConnection(const Shape& shape, std::vector<std::string>& writes)
      : shape_(shape),
        rest_(shape.server),
        writes_(writes),
        reader_([this](std::span<char> buffer) { return Fill(buffer); }, shape.bufferBytes) {}

  bool Create() override { return true; }
  bool Connect(const std::string&, std::uint16_t port) override {
    Require(port == (shape_.startTls ? kImapPort : kImapsPort));
    return true;
  }
  TlsResult StartTls(const std::string& serverName) override {
    Require(!closed_ && !secured_ && serverName == "imap.example.org");
    Require(shape_.startTls || !readAny_);
    if (!shape_.tlsOk) return {TlsStatus::untrusted, "self-signed certificate"};
    secured_ = true;
    return {TlsStatus::ok, {}};
  }
  void WriteAll(std::string_view data) override {
    Require(!closed_);
    if (!secured_) {
      // In the clear only what carries nothing of the login.
      const std::size_t space = data.find(' ');
      Require(space != data.npos);
      const std::string_view command = data.substr(space + 1);
      Require(command == "CAPABILITY\r\n" || command == "STARTTLS\r\n");
    }
    writes_.emplace_back(data);
  }
  ReadStatus ReadLine(std::string& line) override {
    Require(!closed_);
    readAny_ = true;
    const ReadStatus status = reader_.ReadLine(line);
    Require(line.size() <= kMaxLineBytes);
    return status;
  }
  void Close() override { closed_ = true; }

 private:
  SourceRead Fill(std::span<char> buffer) {
    if (rest_.empty()) return {shape_.end, 0};
    const std::size_t n = std::min({buffer.size(), shape_.chunk, rest_.size()});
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

std::string Take(std::string_view& input, std::size_t count) {
  count = std::min(count, input.size());
  std::string taken(input.substr(0, count));
  input.remove_prefix(count);
  return taken;
}

std::uint8_t Byte(std::string_view& input) {
  if (input.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(input.front());
  input.remove_prefix(1);
  return b;
}

}  // namespace
}  // namespace tovik

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Shape shape;
  shape.chunk = 1 + Byte(input) % 64 * (1 + Byte(input) % 128);
  shape.bufferBytes = 1 + Byte(input) % 8 * 700;
  const std::uint8_t flags = Byte(input);
  shape.startTls = flags & 0x01;
  shape.tlsOk = (flags & 0x06) != 0x06;
  shape.end = (flags & 0x08) ? SourceRead::Status::timedOut : SourceRead::Status::ended;
  shape.userId = Take(input, Byte(input) % 16);
  // A password of its own kind, so that finding it in the transcript means it leaked.
  shape.password = "Pw#" + Take(input, Byte(input) % 16);
  shape.server = input;

  Settings settings;
  settings.server = shape.startTls ? "imap://imap.example.org" : "imaps://imap.example.org";
  settings.userId = shape.userId;
  settings.password = shape.password;
  std::vector<std::string> writes;
  std::vector<std::string> transcript;
  int verdicts = 0;
  CheckOutcome outcome;
  {
    MailboxCheck check([&]() -> std::unique_ptr<Connection> {
      return std::make_unique<InputConnection>(shape, writes);
    });
    check.SetTranscript([&](std::string_view direction, std::string_view line) {
      transcript.push_back(std::string(direction) + ":" + std::string(line));
    });
    outcome = RunMailboxCheck(check, settings, [&](bool) { ++verdicts; });
  }
  Require(static_cast<std::size_t>(outcome) < kCheckOutcomeCount);
  Require(verdicts <= 1);
  if (verdicts == 1) {
    Require(outcome == CheckOutcome::completed || outcome == CheckOutcome::noQuitReply);
  }
  const std::string plain = Base64(std::string(1, '\0') + shape.userId + '\0' + shape.password);
  for (const std::string& line : transcript) {
    if (line.starts_with("C:")) {
      Require(line.find(shape.password) == line.npos);
      Require(line.find(plain) == line.npos);
    }
    if (line.starts_with("S:")) Require(line.size() <= 2 + kMaxImapResponseBytes);
  }

  // The watch's reads: every response of the input, one at a time, until the stream ends.
  std::vector<std::string> ignored;
  Shape idle = shape;
  idle.startTls = false;
  InputConnection connection(idle, ignored);
  ImapSession session(connection);
  for (std::size_t i = 0; i < 100000; ++i) {
    const ImapSession::IdleEvent event = session.WaitInIdle();
    if (event == ImapSession::IdleEvent::ended || event == ImapSession::IdleEvent::quiet) break;
  }
  return 0;
}
