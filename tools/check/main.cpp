// tovik-check: one mailbox check with the settings of "./tovik.ini" in the current directory,
// read as the notifier reads them. Prints the verdict and the outcome on two lines:
//
//   verdict: mail | verdict: no mail | verdict: none
//   outcome: NAME[: TEXT]          (outcome: passRejected: wrong password)
//   outcome: error: DESCRIPTION    (the connection failed other than by its orderly end)
//
// Exit status: 0 completed, 1 any other outcome, 2 bad usage, 3 connection error, 4 the
// connection could not be made secure, 5 the server refused the login for now.
// -v writes the conversation to stderr as "C: " / "S: " lines, the password shown as "****",
// and a "TLS: " line with the TLS library's reason when securing the connection failed.
// Output is UTF-8; on Windows a console gets it as characters (WriteConsoleW), whatever its
// code page, and a file or pipe the UTF-8 bytes.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/mailbox_check.h"
#include "core/password_protection.h"
#include "core/settings.h"
#include "shell/platform/console.h"
#include "shell/platform/process.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/sockets.h"
#include "shell/platform/user_key.h"

namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnectionError = 3;
constexpr int kExitInsecure = 4;
constexpr int kExitTryLater = 5;

constexpr const char* kUsage =
    "usage: tovik-check [-v]\n"
    "One mailbox check with the settings of ./tovik.ini, as the notifier makes it.\n"
    "Prints \"verdict: mail|no mail|none\" and \"outcome: NAME[: TEXT]\" (or\n"
    "\"outcome: error: DESCRIPTION\" when the connection failed).\n"
    "  -v      the conversation on standard error (\"C: \", \"S: \", \"TLS: \" lines;\n"
    "          the password shown as ****)\n"
    "  --help  this text\n"
    "exit status: 0 completed, 1 any other outcome, 2 bad usage, 3 connection error,\n"
    "4 no secure connection (TLS or certificate failure, STLS refused), 5 refused for now\n";

int ExitStatusOf(tovik::CheckOutcome outcome) {
  using tovik::CheckOutcome;
  switch (outcome) {
    case CheckOutcome::completed:
      return kExitCompleted;
    case CheckOutcome::tlsFailed:
    case CheckOutcome::certificateUntrusted:
    case CheckOutcome::certificateExpired:
    case CheckOutcome::certificateWrongName:
    case CheckOutcome::stlsRefused:
      return kExitInsecure;
    case CheckOutcome::temporarilyRefused:
      return kExitTryLater;
    default:
      return kExitFailed;
  }
}

void Escape(std::string& out, unsigned char byte) {
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
  out += escaped;
}

// Length of the well-formed UTF-8 sequence at text[i] (shortest form, no surrogates), or 0.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = b(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (b(k) < 0x80 || b(k) > 0xbf) return 0;
  }
  return length;
}

// A server's line may hold any byte; control bytes (C0, DEL and C1, the latter raw or as
// UTF-8) are shown escaped so they cannot steer the terminal. Other UTF-8 text is kept.
std::string Printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      Escape(out, byte);
      ++i;
    } else if (byte == '\\') {
      out += "\\\\";
      ++i;
    } else if (byte < 0x80) {
      out += text[i++];
    } else if (const std::size_t length = Utf8Length(text, i)) {
      // U+0080..U+009F encoded: C2 80 .. C2 9F.
      const bool c1 = byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
      for (std::size_t k = 0; k < length; ++k) {
        if (c1) {
          Escape(out, static_cast<unsigned char>(text[i + k]));
        } else {
          out += text[i + k];
        }
      }
      i += length;
    } else {
      // Not UTF-8: a raw C1 byte is a control to an 8-bit terminal.
      if (byte <= 0x9f) {
        Escape(out, byte);
      } else {
        out += text[i];
      }
      ++i;
    }
  }
  return out;
}

std::string_view VerdictText(const std::optional<bool>& mailFound) {
  if (!mailFound) return "none";
  return *mailFound ? "mail" : "no mail";
}

}  // namespace

int main(int argc, char** argv) {
  tovik::ForbidCoreImages();
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--help") {
      tovik::WriteText(tovik::OutputStream::out, kUsage);
      return kExitCompleted;
    }
    if (arg != "-v") {
      tovik::WriteText(tovik::OutputStream::err, kUsage);
      return kExitUsage;
    }
    verbose = true;
  }

  tovik::SetFileStore(&tovik::SystemFileStore());
  tovik::SetPasswordProtection(&tovik::UserPasswordProtection());
  if (!tovik::AfxSocketInit()) {
    tovik::WriteText(tovik::OutputStream::out,
                     "verdict: none\noutcome: error: the socket layer cannot start\n");
    return kExitConnectionError;
  }
  // The check runs on with the built-in settings, its two lines and status those of any check;
  // this line says why the file's settings were not used.
  if (tovik::LoadSettings() == tovik::SettingsFileStatus::unreadable) {
    tovik::WriteText(tovik::OutputStream::err,
                     "tovik-check: ./tovik.ini exists but cannot be read; checking with the "
                     "built-in settings\n");
  }

  std::optional<bool> verdict;
  int status = kExitCompleted;
  std::string outcomeLine;
  {
    tovik::MailboxCheck check;
    if (verbose) {
      check.SetTranscript([](std::string_view direction, std::string_view line) {
        const std::string shown = std::string(direction) + ": " + Printable(line) + "\n";
        tovik::WriteText(tovik::OutputStream::err, shown);
      });
    }
    try {
      const tovik::CheckOutcome outcome = tovik::RunMailboxCheck(
          check, tovik::theSettings, [&](bool mailFound) { verdict = mailFound; });
      outcomeLine = std::string(tovik::OutcomeName(outcome));
      const std::string_view text = tovik::OutcomeText(outcome);
      if (!text.empty()) outcomeLine += ": " + std::string(text);
      status = ExitStatusOf(outcome);
    } catch (const tovik::ConnectionError& error) {
      outcomeLine = "error: " + Printable(error.what());
      status = kExitConnectionError;
    }
  }
  tovik::WriteText(tovik::OutputStream::out, "verdict: " + std::string(VerdictText(verdict)) +
                                                 "\noutcome: " + outcomeLine + "\n");
  return status;
}
