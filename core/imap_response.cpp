#include "core/imap_response.h"

#include <limits>

namespace tovik {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The count of a literal's announcement ("{12}", "{12+}") at the end of text. A count too large
// for 64 bits reads as the largest value: it is refused by the bound all the same.
std::optional<std::uint64_t> AnnouncedLiteral(std::string_view text) {
  if (text.empty() || text.back() != '}') return std::nullopt;
  const std::size_t open = text.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

std::optional<ImapReadStatus> Next(const LineSource& readLine, std::string& line) {
  switch (readLine(line)) {
    case ReadStatus::line:
      return std::nullopt;
    case ReadStatus::ended:
      return ImapReadStatus::ended;
    case ReadStatus::timedOut:
      return ImapReadStatus::timedOut;
  }
  return ImapReadStatus::ended;
}

// The quoted string, literal or atom at s[i], appended to out; i moves past it. False when it is
// not well-formed (an open quote, a literal longer than what is there).
bool Tokenize(std::string_view s, std::vector<ImapToken>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? ImapToken::Kind::open : ImapToken::Kind::close, {}});
      ++i;
    } else if (c == '"') {
      ImapToken token{ImapToken::Kind::string, {}};
      bool closed = false;
      for (++i; i < s.size();) {
        const char d = s[i++];
        if (d == '\\' && i < s.size()) {
          token.text += s[i++];
        } else if (d == '"') {
          closed = true;
          break;
        } else {
          token.text += d;
        }
      }
      if (!closed) return false;
      out.push_back(std::move(token));
    } else if (c == '{') {
      const std::size_t close = s.find('}', i);
      if (close == std::string_view::npos) return false;
      const auto count = AnnouncedLiteral(s.substr(i, close - i + 1));
      if (!count || s.substr(close + 1, 2) != "\r\n") return false;
      const std::size_t begin = close + 3;
      if (*count > s.size() - begin) return false;
      const auto length = static_cast<std::size_t>(*count);
      out.push_back({ImapToken::Kind::string, std::string(s.substr(begin, length))});
      i = begin + length;
    } else {
      std::size_t end = i;
      while (end < s.size() && s[end] != ' ' && s[end] != '(' && s[end] != ')') ++end;
      out.push_back({ImapToken::Kind::atom, std::string(s.substr(i, end - i))});
      i = end;
    }
  }
  return true;
}

// The word at the start of text up to a space, and text moved past the word and one space.
std::string_view TakeWord(std::string_view& text) {
  const std::size_t space = text.find(' ');
  const std::string_view word = text.substr(0, space);
  text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
  return word;
}

}  // namespace

std::string ImapUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

bool ImapResponse::IsStatus() const {
  return name == "OK" || name == "NO" || name == "BAD" || name == "BYE" || name == "PREAUTH";
}

ImapReadStatus ReadImapResponse(const LineSource& readLine, std::string& raw) {
  raw.clear();
  std::string line;
  const auto fail = [&](ImapReadStatus status) {
    raw.clear();
    return status;
  };
  if (const auto failed = Next(readLine, line)) return fail(*failed);
  raw = line;
  std::size_t textFrom = 0;  // where the text after the last literal begins
  for (;;) {
    const auto announced = AnnouncedLiteral(std::string_view(raw).substr(textFrom));
    if (!announced) return ImapReadStatus::response;
    if (raw.size() + 2 > kMaxImapResponseBytes ||
        *announced > kMaxImapResponseBytes - raw.size() - 2) {
      return fail(ImapReadStatus::tooLarge);
    }
    raw += "\r\n";
    auto remaining = static_cast<std::size_t>(*announced);
    for (;;) {
      if (const auto failed = Next(readLine, line)) return fail(*failed);
      if (remaining == 0) {
        // The literal ended with a line end: the response goes on on this line.
        textFrom = raw.size();
        raw += line;
        break;
      }
      if (line.size() >= remaining) {
        textFrom = raw.size() + remaining;
        raw += line;
        break;
      }
      if (line.size() + 1 == remaining) {
        // The literal's last byte is the CR; its LF ended the response.
        raw += line;
        raw += '\r';
        return ImapReadStatus::response;
      }
      raw += line;
      raw += "\r\n";
      remaining -= line.size() + 2;
    }
    if (raw.size() > kMaxImapResponseBytes) return fail(ImapReadStatus::tooLarge);
  }
}

std::optional<ImapResponse> ParseImapResponse(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  ImapResponse response;
  if (raw.front() == '+') {
    response.kind = ImapResponse::Kind::continuation;
    raw.remove_prefix(1);
    if (!raw.empty() && raw.front() == ' ') raw.remove_prefix(1);
    response.text = std::string(raw);
    return response;
  }
  std::string_view rest = raw;
  const std::string_view first = TakeWord(rest);
  if (first.empty() || rest.empty()) return std::nullopt;
  if (first == "*") {
    response.kind = ImapResponse::Kind::untagged;
  } else {
    response.kind = ImapResponse::Kind::tagged;
    response.tag = std::string(first);
  }
  std::string_view word = TakeWord(rest);
  if (response.kind == ImapResponse::Kind::untagged && !word.empty() && IsDigit(word.front())) {
    std::uint64_t number = 0;
    for (const char c : word) {
      if (!IsDigit(c) || number > 0xffffffffULL) return std::nullopt;
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > 0xffffffffULL) return std::nullopt;
    response.number = static_cast<std::uint32_t>(number);
    word = TakeWord(rest);
  }
  if (word.empty()) return std::nullopt;
  response.name = ImapUpper(word);

  if (response.IsStatus()) {
    if (!rest.empty() && rest.front() == '[') {
      const std::size_t close = rest.find(']');
      std::string_view code =
          rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1);
      rest.remove_prefix(close == std::string_view::npos ? rest.size() : close + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      response.code = ImapUpper(TakeWord(code));
      while (!code.empty()) {
        const std::string_view part = TakeWord(code);
        if (!part.empty()) response.codeWords.emplace_back(part);
      }
    }
    response.text = std::string(rest);
    return response;
  }
  if (!Tokenize(rest, response.data)) {
    response.data.clear();
    response.dataWellFormed = false;
  }
  return response;
}

}  // namespace tovik
