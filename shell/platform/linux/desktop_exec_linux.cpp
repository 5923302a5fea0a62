#include "shell/platform/linux/desktop_exec.h"
#include "shell/platform/mailto.h"

namespace tovik {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

std::string WithoutFieldCodes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out += line[i];
    } else if (i + 1 < line.size()) {
      if (line[++i] == '%') out += '%';
    }
  }
  return out;
}

}  // namespace

std::size_t EndOfFirstExecWord(std::string_view line) {
  std::size_t i = 0;
  // A backslash before a line end joins the lines: before the word, it starts none.
  while (i < line.size()) {
    if (IsBlank(line[i])) {
      ++i;
    } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {
      i += 2;
    } else {
      break;
    }
  }
  char quote = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
    } else if (quote == '"') {
      if (c == '\\' && i + 1 < line.size()) {
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
    } else if (c == '\\' && i + 1 < line.size()) {
      ++i;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (IsBlank(c)) {
      break;
    }
  }
  return i;
}

std::optional<std::vector<std::string>> SplitDesktopExec(std::string_view line) {
  const std::string text = WithoutFieldCodes(line);
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else if (c == '#' && !inWord) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      // A backslash before a line end joins the lines.
      if (text[++i] != '\n') {
        word += text[i];
        inWord = true;
      }
    } else if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      word.append(text, i + 1, end - i - 1);
      inWord = true;
      i = end;
    } else if (c == '"') {
      inWord = true;
      for (++i;; ++i) {
        if (i >= text.size()) return std::nullopt;
        const char q = text[i];
        if (q == '"') break;
        if (q == '\\' && i + 1 < text.size()) {
          const char next = text[i + 1];
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word += next;
            ++i;
            continue;
          }
          if (next == '\n') {
            ++i;
            continue;
          }
        }
        word += q;
      }
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// The registered arguments follow the quoted program path; the desktop gives them, without
// field codes, also when it starts the program with no address: a wrapper (flatpak run, env)
// needs them to start the mail program at all.
std::optional<std::vector<std::string>> MailProgramArguments(std::string_view commandText) {
  if (commandText.empty() || commandText.front() != '"') return std::nullopt;
  const std::size_t closingQuote = commandText.find('"', 1);
  if (closingQuote == std::string_view::npos) return std::nullopt;
  return SplitDesktopExec(commandText.substr(closingQuote + 1));
}

}  // namespace tovik
