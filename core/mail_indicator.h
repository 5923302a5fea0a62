// The mail indicator's decision: the remembered got-mail state, when to bark and when to tell
// the desktop.
#pragma once

#include <cstdint>

namespace tovik {

// True when the last verdict was mail found. One flag for the life of the process, false at
// start, never saved; written only by RecordVerdict.
extern bool mailPresent;

// What one verdict sets off besides the picture.
struct MailReaction {
  bool bark = false;      // start the bark
  bool announce = false;  // tell the desktop that mail has arrived (a notification)
  bool withdraw = false;  // take the arrival's notification back: the maildrop is empty again
  bool operator==(const MailReaction&) const = default;
};

// Records the verdict of a completed check in mailPresent. An arrival is mail found after no
// mail (or after start): it is always announced, and barks while barkOnMail is non-zero.
// mailPresent follows the verdict whether or not the bark is wanted, so mail that was already
// there when barking was switched on never barks. No mail after mail withdraws the
// announcement.
[[nodiscard]] MailReaction RecordVerdict(bool mailFound, std::int32_t barkOnMail);

}  // namespace tovik
