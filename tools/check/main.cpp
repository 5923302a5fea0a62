// tovik-check: one mailbox check with the settings of "./tovik.ini" in the current directory,
// read as the notifier reads them. Prints the verdict and the outcome on two lines:
//
//   verdict: mail | verdict: no mail | verdict: none
//   outcome: NAME[: TEXT]          (outcome: passRejected: wrong password)
//   outcome: error: DESCRIPTION    (the connection failed other than by its orderly end)
//
// Exit status: 0 completed, 1 any other outcome, 2 bad usage, 3 connection error.
// -v writes the conversation to stderr as "C: " / "S: " lines, the password shown as "****".
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/mailbox_check.h"
#include "core/password_protection.h"
#include "core/settings.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/sockets.h"
#include "shell/platform/user_key.h"

namespace {

constexpr int kExitCompleted = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnectionError = 3;

// A server's line may hold any byte; control bytes are shown escaped so they cannot steer the
// terminal.
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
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
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "-v") {
      std::fprintf(stderr, "usage: tovik-check [-v]\n");
      return kExitUsage;
    }
    verbose = true;
  }

  tovik::SetFileStore(&tovik::SystemFileStore());
  tovik::SetPasswordProtection(&tovik::UserPasswordProtection());
  if (!tovik::AfxSocketInit()) {
    std::printf("verdict: none\noutcome: error: the socket layer cannot start\n");
    return kExitConnectionError;
  }
  tovik::LoadSettings();

  std::optional<bool> verdict;
  int status = kExitCompleted;
  std::string outcomeLine;
  {
    tovik::MailboxCheck check;
    if (verbose) {
      check.SetTranscript([](std::string_view direction, std::string_view line) {
        const std::string shown = Printable(line);
        std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(direction.size()), direction.data(),
                     shown.c_str());
      });
    }
    try {
      const tovik::CheckOutcome outcome = tovik::RunMailboxCheck(
          check, tovik::theSettings, [&](bool mailFound) { verdict = mailFound; });
      outcomeLine = std::string(tovik::OutcomeName(outcome));
      const std::string_view text = tovik::OutcomeText(outcome);
      if (!text.empty()) outcomeLine += ": " + std::string(text);
      status = outcome == tovik::CheckOutcome::completed ? kExitCompleted : kExitFailed;
    } catch (const tovik::ConnectionError& error) {
      outcomeLine = "error: " + Printable(error.what());
      status = kExitConnectionError;
    }
  }
  std::printf("verdict: %s\noutcome: %s\n", std::string(VerdictText(verdict)).c_str(),
              outcomeLine.c_str());
  return status;
}
