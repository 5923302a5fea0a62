// IMAP server responses: one response read whole from the connection's lines, literals inside
// it, and the parts of it that a mailbox check looks at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connection.h"

namespace tovik {

// A response keeps at most this many bytes, its literals included. A literal announced larger
// than what is left of the bound fails before a byte of it is read or stored.
inline constexpr std::size_t kMaxImapResponseBytes = 65536;

enum class ImapReadStatus {
  response,  // a whole response, in raw
  ended,     // the stream ended before the response was whole
  timedOut,  // no line within the connection's bound
  tooLarge,  // a literal would take the response past kMaxImapResponseBytes
};

// The next line of the stream, as Connection::ReadLine gives it.
using LineSource = std::function<ReadStatus(std::string& line)>;

// Reads one response into raw: its first line, and where a line ends in a literal's announcement
// ("{12}" or "{12+}"), that many bytes and the rest of the response after them, joined with the
// CR LF that the line reader took off. Lines come without their line break, so a literal is
// counted as if every line inside it ended in CR LF, as the protocol has them. raw is empty on
// every status but response.
ImapReadStatus ReadImapResponse(const LineSource& readLine, std::string& raw);

struct ImapToken {
  enum class Kind { atom, string, open, close };
  Kind kind = Kind::atom;
  std::string text;  // atom: as sent; string: the quoted or literal content, unescaped
};

struct ImapResponse {
  enum class Kind { tagged, untagged, continuation };
  Kind kind = Kind::untagged;
  std::string tag;                      // tagged: the tag as sent
  std::optional<std::uint32_t> number;  // untagged with a number first ("* 3 EXISTS"): 3
  std::string name;  // the word after the tag or number, upper case: OK, NO, BAD, BYE, PREAUTH,
                     // CAPABILITY, SEARCH, STATUS, EXISTS, EXPUNGE, FETCH ...
  // Status responses (OK, NO, BAD, BYE, PREAUTH): the response code's first word in upper case
  // ("CAPABILITY", "UNAVAILABLE"), the words after it, and the human-readable text.
  std::string code;
  std::vector<std::string> codeWords;
  std::string text;  // status responses and continuations: the text after the code
  // Other responses: what follows the name, as tokens (empty when it is not well-formed).
  std::vector<ImapToken> data;
  bool dataWellFormed = true;

  bool IsStatus() const;
};

// Splits one response as ReadImapResponse gives it. Nothing when it has no tag or kind (an empty
// line, a tag alone). Any byte may appear; a malformed part leaves that part empty.
std::optional<ImapResponse> ParseImapResponse(std::string_view raw);

// text in upper case (ASCII letters only): IMAP's keywords compare without case.
std::string ImapUpper(std::string_view text);

}  // namespace tovik
