#include "core/mailbox_check.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/imap_session.h"
#include "core/secret.h"
#include "core/server_address.h"

namespace tovik {

namespace {

struct OutcomeRow {
  CheckOutcome outcome;
  std::string_view name;
  std::string_view text;  // empty: nothing is shown
};

// In the order of CheckOutcome. "responce" is the program's own spelling of its messages.
constexpr OutcomeRow kOutcomeRows[] = {
    {CheckOutcome::completed, "completed", ""},
    {CheckOutcome::socketFailed, "socketFailed", ""},
    {CheckOutcome::connectFailed, "connectFailed", "cannot connect to server"},
    {CheckOutcome::noGreeting, "noGreeting", "no responce 1"},
    {CheckOutcome::greetingRejected, "greetingRejected", "wrong responce"},
    {CheckOutcome::noUserReply, "noUserReply", "no responce 2"},
    {CheckOutcome::userRejected, "userRejected", "invalid user ID"},
    {CheckOutcome::noPassReply, "noPassReply", "no responce 3"},
    {CheckOutcome::passRejected, "passRejected", "wrong password"},
    {CheckOutcome::noStatReply, "noStatReply", "no responce 4"},
    {CheckOutcome::statRejected, "statRejected", "wrong responce"},
    {CheckOutcome::noQuitReply, "noQuitReply", "no responce 5"},
    {CheckOutcome::tlsFailed, "tlsFailed", "cannot make a secure connection"},
    {CheckOutcome::certificateUntrusted, "certificateUntrusted", "server certificate not trusted"},
    {CheckOutcome::certificateExpired, "certificateExpired", "server certificate expired"},
    {CheckOutcome::certificateWrongName, "certificateWrongName",
     "server certificate is for another name"},
    {CheckOutcome::stlsRefused, "stlsRefused", "server refuses a secure connection"},
    // Quiet: the next check tries again.
    {CheckOutcome::temporarilyRefused, "temporarilyRefused", ""},
    {CheckOutcome::loginDisabled, "loginDisabled", "server refuses a password login"},
};
static_assert(std::size(kOutcomeRows) == kCheckOutcomeCount, "one row per outcome");
static_assert(static_cast<std::size_t>(CheckOutcome::loginDisabled) + 1 == kCheckOutcomeCount,
              "kCheckOutcomeCount follows the enum");

constexpr bool RowsInEnumOrder() {
  for (std::size_t i = 0; i < std::size(kOutcomeRows); ++i) {
    if (static_cast<std::size_t>(kOutcomeRows[i].outcome) != i) return false;
  }
  return true;
}
static_assert(RowsInEnumOrder(), "rows are indexed by the outcome's value");

const OutcomeRow* RowOf(CheckOutcome outcome) {
  const auto index = static_cast<std::size_t>(outcome);
  return index < std::size(kOutcomeRows) ? &kOutcomeRows[index] : nullptr;
}

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kHiddenSecret = "****";

// A reply is accepted when its first byte is "+"; nothing else of it is tested.
bool Accepted(std::string_view reply) {
  return !reply.empty() && reply.front() == '+';
}

// A value with a line break in it would turn one command line into several: the server would
// take the rest as commands of their own. Such a value is refused before anything is sent.
bool FitsOneLine(std::string_view value) {
  return value.find_first_of("\r\n") == std::string_view::npos;
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

void Wipe(std::string& text) {
  WipeText(text);
}

}  // namespace

CheckOutcome TlsOutcome(TlsStatus status) {
  switch (status) {
    case TlsStatus::untrusted:
      return CheckOutcome::certificateUntrusted;
    case TlsStatus::expired:
      return CheckOutcome::certificateExpired;
    case TlsStatus::wrongName:
      return CheckOutcome::certificateWrongName;
    case TlsStatus::ok:
    case TlsStatus::failed:
      break;
  }
  return CheckOutcome::tlsFailed;
}

std::string_view OutcomeName(CheckOutcome outcome) {
  const OutcomeRow* row = RowOf(outcome);
  return row ? row->name : std::string_view("unknown");
}

std::string_view OutcomeText(CheckOutcome outcome) {
  const OutcomeRow* row = RowOf(outcome);
  return row ? row->text : std::string_view();
}

MailboxCheck::MailboxCheck(ConnectionFactory factory) : factory_(std::move(factory)) {}

MailboxCheck::~MailboxCheck() {
  // The reverse of creation: the line, then the connection, which closes if still open.
  Wipe(line_);
  socket_.reset();
}

void MailboxCheck::Note(std::string_view direction, std::string_view text) const {
  if (transcript_) transcript_(direction, text);
}

void MailboxCheck::Send(std::string_view command, std::string_view argument, bool secret) {
  line_.assign(command);
  line_.append(argument);
  if (secret) {
    Note("C", std::string(command) + std::string(kHiddenSecret));
  } else {
    Note("C", line_);
  }
  line_.append(kLineBreak);
  socket_->WriteAll(line_);
  if (secret) Wipe(line_);
}

bool MailboxCheck::Receive() {
  // A reply that does not come within the connection's bound counts as no reply.
  const ReadStatus status = socket_->ReadLine(line_);
  awaitingSecuredReply_ = false;
  if (status != ReadStatus::line) return false;
  Note("S", line_);
  return true;
}

std::optional<CheckOutcome> MailboxCheck::Secure(const std::string& host) {
  // SNI carries no trailing dot, and a certificate names hosts without one.
  std::string_view name = host;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  const TlsResult result = socket_->StartTls(std::string(name));
  if (result.status == TlsStatus::ok) {
    Note("TLS", "secured");
    awaitingSecuredReply_ = true;
    return std::nullopt;
  }
  Note("TLS", result.reason.empty() ? std::string_view("failed") : std::string_view(result.reason));
  return TlsOutcome(result.status);
}

std::optional<bool> JudgeStatReply(std::string_view reply) {
  if (reply.substr(0, 3) != "+OK") return std::nullopt;
  // The fourth byte, normally the space after "+OK", is skipped whatever it is.
  std::string_view count = reply.size() > 4 ? reply.substr(4) : std::string_view();
  count = count.substr(0, count.find(' '));
  return count != "0";
}

bool IsTransientRefusal(std::string_view reply) {
  // "-ERR [CODE] text"; a code may have parts below it ("SYS/TEMP/..."), compared without case.
  constexpr std::string_view kPrefix = "-ERR [";
  if (reply.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (Upper(reply[i]) != kPrefix[i]) return false;
  }
  const std::string_view rest = reply.substr(kPrefix.size());
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return false;
  std::string code(rest.substr(0, close));
  std::transform(code.begin(), code.end(), code.begin(), Upper);
  for (const std::string_view transient : {"IN-USE", "LOGIN-DELAY", "SYS/TEMP"}) {
    if (code == transient || (code.size() > transient.size() && code.starts_with(transient) &&
                              code[transient.size()] == '/')) {
      return true;
    }
  }
  return false;
}

CheckOutcome RunMailboxCheck(MailboxCheck& check, const Settings& settings,
                             const std::function<void(bool)>& onVerdict) {
  try {
    return MailboxCheck::Converse(check, settings, onVerdict);
  } catch (const TlsError& error) {
    // Before any reply over TLS, an alert is the server's answer to the handshake.
    if (!check.awaitingSecuredReply_) throw;
    check.Note("TLS", error.what());
    return CheckOutcome::tlsFailed;
  }
}

CheckOutcome MailboxCheck::Converse(MailboxCheck& check, const Settings& settings,
                                    const std::function<void(bool)>& onVerdict) {
  if (check.factory_) check.socket_ = check.factory_();
  if (!check.socket_ || !check.socket_->Create()) return CheckOutcome::socketFailed;
  const std::optional<ServerAddress> address = ParseServerAddress(settings.server);
  if (!address) return CheckOutcome::connectFailed;
  if (!check.socket_->Connect(address->host, address->port)) return CheckOutcome::connectFailed;
  if (address->protocol == MailProtocol::imap) {
    return RunImapCheck(*check.socket_, *address, settings, onVerdict, check.transcript_);
  }

  if (address->tls == TlsMode::implicit) {
    if (const auto failed = check.Secure(address->host)) return *failed;
  }

  if (!check.Receive()) return CheckOutcome::noGreeting;
  if (!Accepted(check.line_)) return CheckOutcome::greetingRejected;

  if (address->tls == TlsMode::startTls) {
    check.Send("STLS", "", false);
    // No reply, or any but +OK: the server will not secure this connection, and nothing of
    // the login may go out in the clear.
    if (!check.Receive() || !Accepted(check.line_)) return CheckOutcome::stlsRefused;
    if (const auto failed = check.Secure(address->host)) return *failed;
  }

  if (!FitsOneLine(settings.userId)) return CheckOutcome::userRejected;
  check.Send("USER ", settings.userId, false);
  if (!check.Receive()) return CheckOutcome::noUserReply;
  if (!Accepted(check.line_)) {
    return IsTransientRefusal(check.line_) ? CheckOutcome::temporarilyRefused
                                           : CheckOutcome::userRejected;
  }

  if (!FitsOneLine(settings.password)) return CheckOutcome::passRejected;
  check.Send("PASS ", settings.password, true);
  if (!check.Receive()) return CheckOutcome::noPassReply;
  if (!Accepted(check.line_)) {
    return IsTransientRefusal(check.line_) ? CheckOutcome::temporarilyRefused
                                           : CheckOutcome::passRejected;
  }

  check.Send("STAT", "", false);
  if (!check.Receive()) return CheckOutcome::noStatReply;
  if (!Accepted(check.line_)) return CheckOutcome::statRejected;
  // Handed over before QUIT: the verdict waits for nothing the server says after this.
  if (const std::optional<bool> mailFound = JudgeStatReply(check.line_)) {
    if (onVerdict) onVerdict(*mailFound);
  }

  check.Send("QUIT", "", false);
  if (!check.Receive()) return CheckOutcome::noQuitReply;
  // Whatever the reply to QUIT says, the conversation is over.
  check.socket_->Close();
  return CheckOutcome::completed;
}

}  // namespace tovik
