// One mailbox check: a POP3 conversation (greeting, USER, PASS, STAT, QUIT) or an IMAP one
// (imap_session.h); a verdict and an outcome.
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
  // The connection could not be made secure: the handshake failed, or the certificate is not
  // trusted, has expired or is for another name, or the server refused STLS.
  tlsFailed,
  certificateUntrusted,
  certificateExpired,
  certificateWrongName,
  stlsRefused,
  // USER or PASS was refused for now ([IN-USE], [LOGIN-DELAY], [SYS/TEMP]): nothing is wrong
  // with the settings and the next check tries again.
  temporarilyRefused,
  // The IMAP server takes no password login on this connection (LOGINDISABLED, and no
  // AUTHENTICATE PLAIN).
  loginDisabled,
};
inline constexpr std::size_t kCheckOutcomeCount = 19;

// The outcome's name as written here ("passRejected").
std::string_view OutcomeName(CheckOutcome outcome);
// The message text; empty for completed and socketFailed, which show nothing.
std::string_view OutcomeText(CheckOutcome outcome);
// The outcome of a connection that could not be made secure, by what the TLS layer said.
CheckOutcome TlsOutcome(TlsStatus status);

// Optional record of the conversation, one call per line sent ("C") or read ("S"), without the
// line break; the PASS argument is already replaced by "****". Securing the connection adds a
// "TLS" line: "secured" or the backend's reason for the failure.
using TranscriptSink = std::function<void(std::string_view direction, std::string_view line)>;

// One check's connection and working state, for one run. Members are released in the reverse
// of their creation: line, then the connection (which closes it if still open). After any
// outcome but completed the connection stays open and idle until the check is released.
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
  // Sends command + argument + CR LF; a secret argument shows as "****" in the transcript and
  // is wiped from line_ once sent.
  void Send(std::string_view command, std::string_view argument, bool secret);
  // Reads the next reply into line_; false when none came (stream ended, bound passed).
  bool Receive();
  void Note(std::string_view direction, std::string_view text) const;
  // Makes the connection TLS for host; the failure's outcome, or nothing when secured.
  std::optional<CheckOutcome> Secure(const std::string& host);
  // The conversation of RunMailboxCheck, which turns a TlsError at the first secured reply
  // into its outcome.
  static CheckOutcome Converse(MailboxCheck& check, const Settings& settings,
                               const std::function<void(bool)>& onVerdict);

  ConnectionFactory factory_;
  TranscriptSink transcript_;
  std::unique_ptr<Connection> socket_;  // the connection with its line reader and writer
  std::string line_;                    // the command being sent, then the reply just read
  bool awaitingSecuredReply_ = false;   // secured, and nothing read over TLS yet
};

// Runs one conversation on an unused check: connect to the server that settings.server names
// (ParseServerAddress; a malformed text is connectFailed, nothing looked up), TLS first for
// pop3s://, greeting, STLS and TLS for pop3://, USER, PASS, STAT, QUIT; nothing retried,
// nothing sent after a failure, USER never before the connection is secure where it must be.
// onVerdict gets mailFound at most once, after the STAT reply and before QUIT. A reply that does
// not come within the connection's bound gives that step's no-reply outcome. A user ID or password
// with a CR or LF in it is refused as userRejected or passRejected before it is sent. A
// ConnectionError from the connection passes through unchanged, except a TlsError before the
// first reply over a secured connection: the server refused the handshake's result (an alert
// after a TLS 1.3 handshake), which is tlsFailed. A -ERR to USER or PASS with the response code
// [IN-USE], [LOGIN-DELAY] or [SYS/TEMP] is temporarilyRefused. The certificate is checked against
// the host without one trailing dot (a fully qualified "host." names the same host).
// For imaps:// and imap:// the conversation is RunImapCheck's, with its outcomes.
CheckOutcome RunMailboxCheck(MailboxCheck& check, const Settings& settings,
                             const std::function<void(bool)>& onVerdict);

// The verdict rule on a STAT reply that begins with "+": mailFound, or nothing when the reply
// carries no verdict.
std::optional<bool> JudgeStatReply(std::string_view reply);

// Whether a -ERR reply carries a response code that says the refusal is for now only.
bool IsTransientRefusal(std::string_view reply);

}  // namespace tovik
