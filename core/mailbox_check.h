// One POP3 conversation: greeting, USER, PASS, STAT, QUIT; a verdict and an outcome.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connection.h"
#include "core/settings.h"

namespace tovik {

enum class CheckOutcome {
  completed,
  socketFailed,
  connectFailed,
  noGreeting,
  greetingRejected,
  noUserReply,
  userRejected,
  noPassReply,
  passRejected,
  noStatReply,
  statRejected,
  noQuitReply,
};
inline constexpr std::size_t kCheckOutcomeCount = 12;

// The outcome's name as written here ("passRejected").
std::string_view OutcomeName(CheckOutcome outcome);
// The message text; empty for completed and socketFailed, which show nothing.
std::string_view OutcomeText(CheckOutcome outcome);

// Optional record of the conversation, one call per line sent ("C") or read ("S"), without the
// line break; the PASS argument is already replaced by "****".
using TranscriptSink = std::function<void(std::string_view direction, std::string_view line)>;

// One check's connection and working state, for one run. Members are released in the reverse
// of their creation: line, then the connection (which closes it if still open).
class MailboxCheck {
 public:
  explicit MailboxCheck(ConnectionFactory factory = DefaultConnectionFactory());
  ~MailboxCheck();
  MailboxCheck(const MailboxCheck&) = delete;
  MailboxCheck& operator=(const MailboxCheck&) = delete;

  void SetTranscript(TranscriptSink sink) { transcript_ = std::move(sink); }

 private:
  friend CheckOutcome RunMailboxCheck(MailboxCheck&, const Settings&,
                                      const std::function<void(bool)>&);
  ConnectionFactory factory_;
  TranscriptSink transcript_;
  std::unique_ptr<Connection> socket_;
  std::string line_;
};

// Runs one conversation on an unused check. onVerdict gets mailFound at most once, after the
// STAT reply and before QUIT. A ConnectionError from the connection passes through unchanged.
CheckOutcome RunMailboxCheck(MailboxCheck& check, const Settings& settings,
                             const std::function<void(bool)>& onVerdict);

// The verdict rule on a STAT reply that begins with "+": mailFound, or nothing when the reply
// carries no verdict.
std::optional<bool> JudgeStatReply(std::string_view reply);

}  // namespace tovik
