#include "core/imap_session.h"

#include <utility>
#include <vector>

#include "core/secret.h"

namespace tovik {

namespace {

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kHiddenSecret = "****";

bool IsUntaggedNamed(const std::optional<ImapResponse>& response, std::string_view name) {
  return response && response->kind == ImapResponse::Kind::untagged && response->name == name;
}

// One piece of a command: its bytes, what the transcript shows of them, and whether the server's
// continuation must be awaited after them (they end in a literal's announcement).
struct Piece {
  std::string bytes;
  std::string shown;
  bool awaitsContinuation = false;
};

// Appends text as an astring to the pieces: quoted where it can be, else as a literal.
void AppendAstring(std::vector<Piece>& pieces, std::string_view text, bool secret) {
  Piece& last = pieces.back();
  if (const auto quoted = ImapQuoted(text)) {
    last.bytes += *quoted;
    last.shown += secret ? std::string(kHiddenSecret) : *quoted;
    return;
  }
  std::string announcement(1, '{');
  announcement += std::to_string(text.size());
  announcement += '}';
  last.bytes += announcement;
  last.shown += secret ? std::string(kHiddenSecret) : announcement;
  last.awaitsContinuation = true;
  pieces.push_back({std::string(text), secret ? std::string(kHiddenSecret) : std::string(text)});
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group <<= 8;
      if (k < n) group |= static_cast<unsigned char>(bytes[i + k]);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3f] : '=';
    }
    group = 0;
  }
  return out;
}

std::optional<std::string> ImapQuoted(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0 || byte == '\r' || byte == '\n' || byte >= 0x80) {
      WipeText(quoted);
      return std::nullopt;
    }
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

ImapSession::ImapSession(Connection& connection, TranscriptSink transcript)
    : connection_(connection), transcript_(std::move(transcript)) {}

ImapSession::~ImapSession() {
  WipeText(line_);
  WipeText(raw_);
}

void ImapSession::Note(std::string_view direction, std::string_view text) const {
  if (transcript_) transcript_(direction, text);
}

void ImapSession::SendLine(std::string_view line, std::string_view shown) {
  Note("C", shown);
  line_.assign(line);
  line_.append(kLineBreak);
  connection_.WriteAll(line_);
  WipeText(line_);
}

// Built by appends: GCC 12 at -O3 warns falsely (-Wrestrict) on "A" + std::to_string(n).
std::string ImapSession::NextTag() {
  std::string tag(1, 'A');
  tag += std::to_string(nextTag_++);
  return tag;
}

std::string ImapSession::Command(std::string_view command, std::optional<std::string_view> shown) {
  std::string tag = NextTag();
  const std::string prefix = tag + " ";
  std::string line = prefix + std::string(command);
  SendLine(line, shown ? prefix + std::string(*shown) : line);
  WipeText(line);
  return tag;
}

ImapReadStatus ImapSession::Read(std::optional<ImapResponse>& response) {
  response.reset();
  const ImapReadStatus status =
      ReadImapResponse([this](std::string& line) { return connection_.ReadLine(line); }, raw_);
  if (status != ImapReadStatus::response) {
    if (status == ImapReadStatus::tooLarge) Note("S", "(a response beyond the size bound)");
    return status;
  }
  Note("S", raw_);
  awaitingSecuredReply_ = false;
  response = ParseImapResponse(raw_);
  return status;
}

template <class OnUntagged>
ImapSession::Result ImapSession::Await(const std::string& tag, OnUntagged&& onUntagged) {
  const auto deadline = std::chrono::steady_clock::now() + kImapCommandBound;
  std::optional<ImapResponse> response;
  for (std::size_t count = 0; count <= kMaxImapResponsesPerCommand; ++count) {
    if (Read(response) != ImapReadStatus::response) return {};
    if (std::chrono::steady_clock::now() > deadline) return {};
    if (!response) continue;
    if (response->kind == ImapResponse::Kind::tagged) {
      if (response->tag != tag) continue;
      Result result;
      result.code = response->code;
      if (response->name == "OK") {
        result.reply = Reply::ok;
      } else if (response->name == "NO") {
        result.reply = Reply::no;
      } else {
        result.reply = Reply::bad;
      }
      TakeCapabilities(*response);
      return result;
    }
    if (response->kind == ImapResponse::Kind::untagged) {
      TakeCapabilities(*response);
      onUntagged(*response);
    }
  }
  return {};
}

ImapSession::Result ImapSession::Await(const std::string& tag) {
  return Await(tag, [](const ImapResponse&) {});
}

void ImapSession::TakeCapabilities(const ImapResponse& response) {
  const std::vector<std::string>* words = nullptr;
  std::vector<std::string> fromData;
  if (response.IsStatus() && response.code == "CAPABILITY") {
    words = &response.codeWords;
  } else if (response.kind == ImapResponse::Kind::untagged && response.name == "CAPABILITY") {
    for (const ImapToken& token : response.data) fromData.push_back(token.text);
    words = &fromData;
  }
  if (!words) return;
  capabilities_.clear();
  for (const std::string& word : *words) capabilities_.insert(ImapUpper(word));
}

bool ImapSession::Offers(std::string_view capability) const {
  return capabilities_.count(std::string(capability)) != 0;
}

std::optional<CheckOutcome> ImapSession::Secure(const std::string& host) {
  // SNI carries no trailing dot, and a certificate names hosts without one.
  std::string_view name = host;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  const TlsResult result = connection_.StartTls(std::string(name));
  if (result.status == TlsStatus::ok) {
    Note("TLS", "secured");
    awaitingSecuredReply_ = true;
    return std::nullopt;
  }
  Note("TLS", result.reason.empty() ? std::string_view("failed") : std::string_view(result.reason));
  return TlsOutcome(result.status);
}

CheckOutcome ImapSession::Open(const ServerAddress& address, const Settings& settings) {
  if (address.tls == TlsMode::implicit) {
    if (const auto failed = Secure(address.host)) return *failed;
  }
  std::optional<ImapResponse> greeting;
  if (Read(greeting) != ImapReadStatus::response) return CheckOutcome::noGreeting;
  if (!greeting || greeting->kind != ImapResponse::Kind::untagged ||
      (greeting->name != "OK" && greeting->name != "PREAUTH")) {
    return CheckOutcome::greetingRejected;
  }
  TakeCapabilities(*greeting);
  const bool secure = address.tls != TlsMode::none;  // imap:// is secured below before use
  if (greeting->name == "PREAUTH") {
    // Logged in already: only over TLS from the start, since STARTTLS is no longer allowed.
    return address.tls == TlsMode::implicit ? CheckOutcome::completed : CheckOutcome::stlsRefused;
  }
  if (!secure) return CheckOutcome::stlsRefused;

  if (capabilities_.empty()) {
    const Result caps = Await(Command("CAPABILITY"));
    if (caps.reply == Reply::none) return CheckOutcome::noGreeting;
    if (caps.reply != Reply::ok) return CheckOutcome::greetingRejected;
  }
  if (address.tls == TlsMode::startTls) {
    // Without it nothing of the login may go out: the connection would be in the clear.
    if (!Offers("STARTTLS")) return CheckOutcome::stlsRefused;
    if (Await(Command("STARTTLS")).reply != Reply::ok) return CheckOutcome::stlsRefused;
    if (const auto failed = Secure(address.host)) return *failed;
    // What the server said before TLS may have been changed on the way.
    capabilities_.clear();
    const Result caps = Await(Command("CAPABILITY"));
    if (caps.reply == Reply::none) return CheckOutcome::noGreeting;
    if (caps.reply != Reply::ok) return CheckOutcome::greetingRejected;
  }
  return Login(settings);
}

CheckOutcome ImapSession::LoginOutcome(const Result& result) const {
  switch (result.reply) {
    case Reply::ok:
      return CheckOutcome::completed;
    case Reply::none:
      return CheckOutcome::noPassReply;
    case Reply::no:
    case Reply::bad:
      break;
  }
  if (result.code == "UNAVAILABLE" || result.code == "INUSE") {
    return CheckOutcome::temporarilyRefused;
  }
  return CheckOutcome::passRejected;
}

CheckOutcome ImapSession::Login(const Settings& settings) {
  // NUL ends a name in PLAIN and has no place in a literal of IMAP4rev1.
  if (settings.userId.find('\0') != std::string::npos) return CheckOutcome::userRejected;
  if (settings.password.find('\0') != std::string::npos) return CheckOutcome::passRejected;
  if (Offers("AUTH=PLAIN")) return AuthenticatePlain(settings);
  if (Offers("LOGINDISABLED")) return CheckOutcome::loginDisabled;
  return LoginCommand(settings);
}

CheckOutcome ImapSession::AuthenticatePlain(const Settings& settings) {
  WipedText message;
  message.get().reserve(settings.userId.size() + settings.password.size() + 2);
  message.get() += '\0';
  message.get() += settings.userId;
  message.get() += '\0';
  message.get() += settings.password;
  WipedText encoded(Base64(message.get()));
  const std::string shown = "AUTHENTICATE PLAIN " + std::string(kHiddenSecret);
  std::string tag;
  if (Offers("SASL-IR")) {
    WipedText command("AUTHENTICATE PLAIN " + encoded.get());
    tag = Command(command.get(), shown);
  } else {
    tag = Command("AUTHENTICATE PLAIN");
    std::optional<ImapResponse> response;
    for (std::size_t count = 0;; ++count) {
      if (count > kMaxImapResponsesPerCommand || Read(response) != ImapReadStatus::response) {
        return CheckOutcome::noPassReply;
      }
      if (!response) continue;
      if (response->kind == ImapResponse::Kind::continuation) break;
      if (response->kind == ImapResponse::Kind::tagged && response->tag == tag) {
        // Answered before the credentials were sent: refused, whatever the word.
        return LoginOutcome({Reply::no, response->code});
      }
    }
    SendLine(encoded.get(), kHiddenSecret);
  }
  return LoginOutcome(Await(tag));
}

CheckOutcome ImapSession::LoginCommand(const Settings& settings) {
  const std::string tag = NextTag();
  std::vector<Piece> pieces{{tag + " LOGIN ", tag + " LOGIN "}};
  AppendAstring(pieces, settings.userId, false);
  pieces.back().bytes += ' ';
  pieces.back().shown += ' ';
  AppendAstring(pieces, settings.password, true);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    SendLine(pieces[i].bytes, pieces[i].shown);
    WipeText(pieces[i].bytes);
    if (!pieces[i].awaitsContinuation) continue;
    // The literal goes out only once the server asks for it.
    std::optional<ImapResponse> response;
    bool asked = false;
    for (std::size_t count = 0; count <= kMaxImapResponsesPerCommand && !asked; ++count) {
      if (Read(response) != ImapReadStatus::response) break;
      if (!response) continue;
      if (response->kind == ImapResponse::Kind::continuation) asked = true;
      if (response->kind == ImapResponse::Kind::tagged && response->tag == tag) {
        for (Piece& piece : pieces) WipeText(piece.bytes);
        // Answered before the literal was sent: refused, whatever the word.
        return LoginOutcome({Reply::no, response->code});
      }
    }
    if (!asked) {
      for (Piece& piece : pieces) WipeText(piece.bytes);
      return CheckOutcome::noPassReply;
    }
  }
  return LoginOutcome(Await(tag));
}

CheckOutcome ImapSession::StatusUnseen(std::optional<bool>& mailFound) {
  std::optional<bool> found;
  const Result result = Await(Command("STATUS INBOX (UNSEEN)"), [&](const ImapResponse& r) {
    if (r.name != "STATUS" || !r.dataWellFormed) return;
    // "* STATUS name (UNSEEN n ...)": the pair's number after the word UNSEEN in the list.
    const std::vector<ImapToken>& data = r.data;
    for (std::size_t i = 1; i + 1 < data.size(); ++i) {
      if (data[i].kind == ImapToken::Kind::atom && ImapUpper(data[i].text) == "UNSEEN" &&
          data[i + 1].kind == ImapToken::Kind::atom) {
        const std::string& count = data[i + 1].text;
        if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) return;
        found = count.find_first_not_of('0') != std::string::npos;
        return;
      }
    }
  });
  if (result.reply == Reply::none) return CheckOutcome::noStatReply;
  if (result.reply != Reply::ok) return CheckOutcome::statRejected;
  mailFound = found;
  return CheckOutcome::completed;
}

CheckOutcome ImapSession::Examine() {
  const Result result = Await(Command("EXAMINE INBOX"));
  if (result.reply == Reply::none) return CheckOutcome::noStatReply;
  return result.reply == Reply::ok ? CheckOutcome::completed : CheckOutcome::statRejected;
}

CheckOutcome ImapSession::SearchUnseen(std::optional<bool>& mailFound) {
  std::optional<bool> found;
  const Result result = Await(Command("SEARCH UNSEEN"), [&](const ImapResponse& r) {
    if (r.name != "SEARCH") return;
    // A line cut at the line bound still names its first numbers: enough for the verdict.
    bool any = false;
    for (const ImapToken& token : r.data) {
      if (token.kind == ImapToken::Kind::atom && !token.text.empty() &&
          token.text.find_first_not_of("0123456789") == std::string::npos) {
        any = true;
      }
    }
    found = found.value_or(false) || any;
  });
  if (result.reply == Reply::none) return CheckOutcome::noStatReply;
  if (result.reply != Reply::ok) return CheckOutcome::statRejected;
  mailFound = found;
  return CheckOutcome::completed;
}

CheckOutcome ImapSession::RefreshCapabilities() {
  const Result result = Await(Command("CAPABILITY"));
  if (result.reply == Reply::none) return CheckOutcome::noStatReply;
  return result.reply == Reply::ok ? CheckOutcome::completed : CheckOutcome::statRejected;
}

CheckOutcome ImapSession::StartIdle() {
  idleTag_ = Command("IDLE");
  std::optional<ImapResponse> response;
  for (std::size_t count = 0; count <= kMaxImapResponsesPerCommand; ++count) {
    if (Read(response) != ImapReadStatus::response) return CheckOutcome::noStatReply;
    if (!response) continue;
    if (response->kind == ImapResponse::Kind::continuation) return CheckOutcome::completed;
    if (response->kind == ImapResponse::Kind::tagged && response->tag == idleTag_) {
      return CheckOutcome::statRejected;
    }
    if (IsUntaggedNamed(response, "BYE")) return CheckOutcome::noStatReply;
  }
  return CheckOutcome::noStatReply;
}

ImapSession::IdleEvent ImapSession::WaitInIdle() {
  std::optional<ImapResponse> response;
  switch (Read(response)) {
    case ImapReadStatus::response:
      break;
    case ImapReadStatus::timedOut:
      return IdleEvent::quiet;
    case ImapReadStatus::ended:
    case ImapReadStatus::tooLarge:
      return IdleEvent::ended;
  }
  if (!response) return IdleEvent::heard;
  if (response->kind == ImapResponse::Kind::tagged) return IdleEvent::ended;
  if (response->kind != ImapResponse::Kind::untagged) return IdleEvent::heard;
  if (response->name == "BYE") return IdleEvent::ended;
  if (response->number &&
      (response->name == "EXISTS" || response->name == "EXPUNGE" || response->name == "FETCH")) {
    return IdleEvent::changed;
  }
  return IdleEvent::heard;
}

CheckOutcome ImapSession::EndIdle(bool& changed) {
  SendLine("DONE", "DONE");
  const Result result = Await(idleTag_, [&](const ImapResponse& r) {
    if (r.number && (r.name == "EXISTS" || r.name == "EXPUNGE" || r.name == "FETCH")) {
      changed = true;
    }
  });
  if (result.reply == Reply::none) return CheckOutcome::noStatReply;
  return result.reply == Reply::ok ? CheckOutcome::completed : CheckOutcome::statRejected;
}

CheckOutcome ImapSession::Logout() {
  const Result result = Await(Command("LOGOUT"));
  connection_.Close();
  return result.reply == Reply::none ? CheckOutcome::noQuitReply : CheckOutcome::completed;
}

CheckOutcome RunImapCheck(Connection& connection, const ServerAddress& address,
                          const Settings& settings, const std::function<void(bool)>& onVerdict,
                          const TranscriptSink& transcript) {
  ImapSession session(connection, transcript);
  try {
    return session.Check(address, settings, onVerdict);
  } catch (const TlsError& error) {
    // Before any reply over TLS, an alert is the server's answer to the handshake.
    if (!session.AwaitingSecuredReply()) throw;
    if (transcript) transcript("TLS", error.what());
    return CheckOutcome::tlsFailed;
  }
}

CheckOutcome ImapSession::Check(const ServerAddress& address, const Settings& settings,
                                const std::function<void(bool)>& onVerdict) {
  ImapSession& session = *this;
  if (const CheckOutcome opened = session.Open(address, settings);
      opened != CheckOutcome::completed) {
    return opened;
  }
  std::optional<bool> mailFound;
  if (const CheckOutcome counted = session.StatusUnseen(mailFound);
      counted != CheckOutcome::completed) {
    return counted;
  }
  // Handed over before LOGOUT: the verdict waits for nothing the server says after this.
  if (mailFound && onVerdict) onVerdict(*mailFound);
  return session.Logout();
}

}  // namespace tovik
