// One IMAP conversation over a Connection: the steps of a mailbox check (greeting, capabilities,
// STARTTLS, login, the count of unseen messages, LOGOUT) and those of the watch (EXAMINE, IDLE).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/connection.h"
#include "core/imap_response.h"
#include "core/mailbox_check.h"
#include "core/server_address.h"
#include "core/settings.h"

namespace tovik {

// A command's responses end with its tagged one; a server that sends more untagged ones than
// this first, or takes longer than kImapCommandBound in all, has given no reply.
inline constexpr std::size_t kMaxImapResponsesPerCommand = 10000;
inline constexpr std::chrono::milliseconds kImapCommandBound{60000};

class ImapSession {
 public:
  // connection: connected, nothing read from it yet; it outlives the session.
  ImapSession(Connection& connection, TranscriptSink transcript = {});
  ~ImapSession();
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  // TLS first for imaps://, the greeting, the capabilities, STARTTLS and TLS for imap://, the
  // login. completed once logged in. Nothing of the login is sent before the connection is
  // secure. Outcomes:
  //   noGreeting: no greeting, or no reply to CAPABILITY;
  //   greetingRejected: a greeting other than OK or PREAUTH (BYE), CAPABILITY refused;
  //   stlsRefused: imap:// and STARTTLS not offered, refused or not answered, or PREAUTH before it;
  //   tlsFailed, certificate*: the connection could not be made secure;
  //   userRejected, passRejected: a user ID or password with a NUL byte, before anything is sent;
  //   loginDisabled: the server takes neither AUTHENTICATE PLAIN nor LOGIN;
  //   noPassReply: no reply to the login; passRejected: refused; temporarilyRefused: refused
  //   with [UNAVAILABLE] or [INUSE].
  CheckOutcome Open(const ServerAddress& address, const Settings& settings);

  // STATUS INBOX (UNSEEN): mailFound gets the verdict when the reply carries a count.
  // noStatReply, statRejected.
  CheckOutcome StatusUnseen(std::optional<bool>& mailFound);
  // EXAMINE INBOX (read-only). noStatReply, statRejected.
  CheckOutcome Examine();
  // SEARCH UNSEEN in the selected mailbox: mail when it names at least one message.
  CheckOutcome SearchUnseen(std::optional<bool>& mailFound);
  // Asks for the capabilities again (they may change with the login). noStatReply, statRejected.
  CheckOutcome RefreshCapabilities();
  // Whether the server named this capability (upper case), e.g. "IDLE".
  bool Offers(std::string_view capability) const;

  // IDLE, answered with a continuation. noStatReply, statRejected (the server will not idle).
  CheckOutcome StartIdle();
  enum class IdleEvent {
    changed,  // EXISTS, EXPUNGE or FETCH: the count may have changed
    heard,    // something else came (the server's "still here")
    quiet,    // nothing within the connection's reply bound
    ended,    // the stream ended, BYE, the idle ended by the server, or a response too large
  };
  IdleEvent WaitInIdle();
  // DONE and the idle's tagged reply. noStatReply when it does not come. changed: an EXISTS,
  // EXPUNGE or FETCH came meanwhile.
  CheckOutcome EndIdle(bool& changed);

  // LOGOUT; noQuitReply when no tagged reply comes. The connection is closed either way.
  CheckOutcome Logout();

  // Open, STATUS, the verdict, LOGOUT.
  CheckOutcome Check(const ServerAddress& address, const Settings& settings,
                     const std::function<void(bool)>& onVerdict);
  // Secured, and nothing read over TLS yet: a TlsError now is the server refusing the handshake.
  bool AwaitingSecuredReply() const { return awaitingSecuredReply_; }

 private:
  enum class Reply { ok, no, bad, none };
  struct Result {
    Reply reply = Reply::none;
    std::string code;  // the tagged reply's response code
  };
  template <class OnUntagged>
  Result Await(const std::string& tag, OnUntagged&& onUntagged);
  Result Await(const std::string& tag);
  // Sends tag + " " + command + CR LF; shown in the transcript as shown, or the line itself.
  std::string Command(std::string_view command, std::optional<std::string_view> shown = {});
  void SendLine(std::string_view line, std::string_view shown);
  std::string NextTag();
  ImapReadStatus Read(std::optional<ImapResponse>& response);
  void Note(std::string_view direction, std::string_view text) const;
  void TakeCapabilities(const ImapResponse& response);
  std::optional<CheckOutcome> Secure(const std::string& host);
  CheckOutcome Login(const Settings& settings);
  CheckOutcome AuthenticatePlain(const Settings& settings);
  CheckOutcome LoginCommand(const Settings& settings);
  CheckOutcome LoginOutcome(const Result& result) const;

  Connection& connection_;
  TranscriptSink transcript_;
  std::set<std::string> capabilities_;
  unsigned nextTag_ = 1;
  std::string idleTag_;
  bool awaitingSecuredReply_ = false;
  std::string raw_;   // the response just read
  std::string line_;  // the command line being sent; wiped after a secret one
};

// A whole mailbox check on the connected connection: Open, STATUS, LOGOUT. onVerdict as for
// RunMailboxCheck, before LOGOUT. A TlsError before the first reply over TLS is tlsFailed; any
// other ConnectionError passes through.
CheckOutcome RunImapCheck(Connection& connection, const ServerAddress& address,
                          const Settings& settings, const std::function<void(bool)>& onVerdict,
                          const TranscriptSink& transcript);

// The base64 of bytes (RFC 4648, with padding).
std::string Base64(std::string_view bytes);

// How text goes into a command as an astring: a quoted string when every byte is 7-bit and none
// is CR, LF or NUL, with " and \ escaped; otherwise nothing (a literal must carry it).
std::optional<std::string> ImapQuoted(std::string_view text);

}  // namespace tovik
