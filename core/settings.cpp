#include "core/settings.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/file_store.h"
#include "core/password_protection.h"
#include "core/secret.h"

namespace tovik {

Settings theSettings;

namespace {

// Hands out the file's lines in order. A line ends at LF, and a CR just before it belongs to the
// line break; a last line without LF keeps all its bytes. A line of any length is taken whole,
// so a long line never spills into the next setting.
class FileLines {
 public:
  explicit FileLines(std::string_view bytes) : rest_(bytes) {}

  // Nothing once the file has no byte left: that line and every later one are missing.
  std::optional<std::string_view> Next() {
    if (rest_.empty()) {
      return std::nullopt;
    }
    std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      std::string_view line = rest_;
      rest_ = {};
      return line;
    }
    std::string_view line = rest_.substr(0, lf);
    rest_.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return line;
  }

 private:
  std::string_view rest_;
};

std::string Text(std::string_view bytes) {
  return std::string(bytes.substr(0, std::min(bytes.size(), kMaxTextBytes)));
}

// A text as it can stand on one line of the file: an LF would start a new line and shift every
// later setting, so the text ends before it.
std::string LineText(std::string_view bytes) {
  return Text(bytes.substr(0, bytes.find('\n')));
}

std::string PasswordFromLine(std::string_view line) {
  PasswordProtection* protection = GetPasswordProtection();
  bool marked = protection != nullptr ? protection->IsProtected(line)
                                      : line.starts_with(kProtectedPasswordMark);
  if (!marked) {
    return Text(line);
  }
  // A marked line that cannot be turned back gives no password rather than the marked text,
  // which the server would only reject.
  std::optional<std::string> password;
  if (protection != nullptr) {
    password = protection->Unprotect(line);
  }
  if (!password) {
    return std::string();
  }
  std::string text = Text(*password);
  WipeText(*password);
  return text;
}

FileReadResult ReadWholeFile() {
  FileStore* store = GetFileStore();
  if (store == nullptr) {
    return {FileReadStatus::unreadable, {}};
  }
  return store->ReadFile(kSettingsFileName, kMaxSettingsFileBytes);
}

bool IsAtoiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t ParseNumber(std::string_view text) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::size_t i = 0;
  while (i < text.size() && IsAtoiSpace(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Held just past the 32-bit range, so any run of digits saturates without overflow.
    value = std::min(value * 10 + (text[i] - '0'), kMax + 1);
  }
  if (negative) {
    value = -value;
  }
  return static_cast<std::int32_t>(std::clamp(value, kMin, kMax));
}

std::int32_t IntervalMsFromText(std::string_view minutesText) {
  std::int32_t minutes =
      std::clamp(ParseNumber(minutesText), -kMaxIntervalMinutes, kMaxIntervalMinutes);
  return minutes * 60000;
}

StoredSettings StoredFromSettings(const Settings& settings) {
  return {settings.server, settings.userId, settings.password,
          std::to_string(settings.intervalMs / 60000), settings.barkOnMail};
}

SettingsFileStatus LoadSettings() {
  FileReadResult file = ReadWholeFile();
  if (file.status != FileReadStatus::ok) {
    return file.status == FileReadStatus::missing ? SettingsFileStatus::missing
                                                  : SettingsFileStatus::unreadable;
  }
  FileLines lines(file.bytes);
  if (auto line = lines.Next()) {
    theSettings.server = Text(*line);
  }
  if (auto line = lines.Next()) {
    theSettings.userId = Text(*line);
  }
  if (auto line = lines.Next()) {
    WipeText(theSettings.password);
    theSettings.password = PasswordFromLine(*line);
  }
  if (auto line = lines.Next()) {
    // Numbers too are read from the line's first 254 bytes, as the dialog shows them.
    theSettings.intervalMs = IntervalMsFromText(Text(*line));
  }
  if (auto line = lines.Next()) {
    theSettings.barkOnMail = ParseNumber(Text(*line));
  }
  // The file may hold the password in clear.
  WipeText(file.bytes);
  return SettingsFileStatus::ok;
}

SettingsFileRead ReadSettingsFile() {
  FileReadResult file = ReadWholeFile();
  switch (file.status) {
    case FileReadStatus::ok:
      break;
    case FileReadStatus::missing:
      return {SettingsFileStatus::missing, {}};
    case FileReadStatus::unreadable:
      return {SettingsFileStatus::unreadable, {}};
  }
  SettingsFileRead result{SettingsFileStatus::ok, {}};
  StoredSettings& values = result.values;
  FileLines lines(file.bytes);
  values.server = Text(lines.Next().value_or(""));
  values.userId = Text(lines.Next().value_or(""));
  if (auto line = lines.Next()) {
    values.password = PasswordFromLine(*line);
  }
  values.intervalText = Text(lines.Next().value_or(""));
  values.barkOnMail = ParseNumber(Text(lines.Next().value_or("")));
  WipeText(file.bytes);
  return result;
}

SettingsSave SaveSettingsFile(const StoredSettings& values) {
  FileStore* store = GetFileStore();
  if (store == nullptr || !store->CanOpenForWriting(kSettingsFileName)) {
    return {};
  }
  // The password is never written in clear: without a protected form there is no save.
  PasswordProtection* protection = GetPasswordProtection();
  if (protection == nullptr) {
    return {SettingsSaveStatus::passwordNotProtected, {}};
  }
  Settings next;
  next.server = LineText(values.server);
  next.userId = LineText(values.userId);
  next.password = Text(values.password);
  std::string intervalText = LineText(values.intervalText);
  next.intervalMs = IntervalMsFromText(intervalText);
  next.barkOnMail = values.barkOnMail;

  std::optional<std::string> protectedLine = protection->Protect(next.password);
  if (!protectedLine) {
    WipeText(next.password);
    return {SettingsSaveStatus::passwordNotProtected, protection->LastProblem()};
  }
  if (protectedLine->find('\n') != std::string::npos) {
    WipeText(next.password);
    return {};
  }
  std::string bytes;
  for (const std::string* line : {&next.server, &next.userId, &*protectedLine, &intervalText}) {
    bytes += *line;
    bytes += "\r\n";
  }
  bytes += std::to_string(next.barkOnMail);
  bytes += "\r\n";

  // theSettings change only once the new file is in place, so a failed save changes nothing.
  if (!store->ReplaceFileAtomically(kSettingsFileName, bytes)) {
    WipeText(next.password);
    return {};
  }
  WipeText(theSettings.password);
  theSettings = std::move(next);
  return {SettingsSaveStatus::saved, {}};
}

bool WriteSettingsFile(const StoredSettings& values) {
  return SaveSettingsFile(values).status == SettingsSaveStatus::saved;
}

}  // namespace tovik
