// The five settings, their defaults and the five-line file "./tovik.ini".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/password_protection.h"

namespace tovik {

// Every text setting keeps at most this many bytes (a 256-byte buffer with room to spare).
inline constexpr std::size_t kMaxTextBytes = 254;
inline constexpr char kSettingsFileName[] = "./tovik.ini";
inline constexpr char kDefaultServer[] = "localhost";
inline constexpr char kDefaultUserId[] = "none";
inline constexpr std::int32_t kDefaultIntervalMs = 500000;
// Reading stops after this many bytes of the file; five lines of settings never come close.
inline constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;
// The largest number of minutes whose milliseconds fit a signed 32-bit integer.
inline constexpr std::int32_t kMaxIntervalMinutes = 35791;

struct Settings {
  std::string server = kDefaultServer;
  std::string userId = kDefaultUserId;
  std::string password;
  std::int32_t intervalMs = kDefaultIntervalMs;  // always minutes * 60000 once a file was read
  std::int32_t barkOnMail = 0;                   // non-zero: bark when mail arrives
};

// The one record for the life of the process. Only LoadSettings and WriteSettingsFile change it.
extern Settings theSettings;

// The five values as the file holds them; the interval as the minutes text the user typed.
struct StoredSettings {
  std::string server;
  std::string userId;
  std::string password;  // in clear here; protected only in the file
  std::string intervalText;
  std::int32_t barkOnMail = 0;

  friend bool operator==(const StoredSettings&, const StoredSettings&) = default;
};

enum class SettingsFileStatus {
  ok,
  missing,     // no such file
  unreadable,  // exists but cannot be opened or read
};

struct SettingsFileRead {
  SettingsFileStatus status = SettingsFileStatus::missing;
  StoredSettings values;  // meaningful only when status is ok
};

// Fills theSettings from "./tovik.ini" in the current directory. A file that cannot be opened
// leaves every setting as it is; a missing line leaves its setting as it is. Says whether the
// file was there and read.
SettingsFileStatus LoadSettings();

// The file's values for display; leaves theSettings untouched. Missing lines give empty texts
// and a bark flag of 0.
SettingsFileRead ReadSettingsFile();

enum class SettingsSaveStatus {
  saved,
  fileNotWritten,        // the file cannot be opened for writing, or writing it failed
  passwordNotProtected,  // no key to protect the password with; problem says why
};

struct SettingsSave {
  SettingsSaveStatus status = SettingsSaveStatus::fileNotWritten;
  ProtectionProblem problem;  // passwordNotProtected only
};

// Stores values into theSettings and the file. Unless saved, neither the file nor theSettings
// has changed.
SettingsSave SaveSettingsFile(const StoredSettings& values);

// SaveSettingsFile, true when saved.
bool WriteSettingsFile(const StoredSettings& values);

// A number read the way atoi reads it: leading white space, optional sign, digits; no digits
// give 0. Values beyond 32 bits saturate.
std::int32_t ParseNumber(std::string_view text);

// Minutes text (line 4) to milliseconds: ParseNumber, clamped to +/- kMaxIntervalMinutes, * 60000.
std::int32_t IntervalMsFromText(std::string_view minutesText);

// What the settings dialog shows when there is no file yet: the record in memory, the interval
// as whole minutes.
StoredSettings StoredFromSettings(const Settings& settings);

}  // namespace tovik
