// The mail indicator's decision: the remembered got-mail state and when to bark.
#pragma once

#include <cstdint>

namespace tovik {

// True when the last verdict was mail found. One flag for the life of the process, false at
// start, never saved; written only by RecordVerdict.
extern bool mailPresent;

// Records the verdict of a completed check in mailPresent. True when the bark is to start: mail
// found after no mail (or after start) while barkOnMail is non-zero. mailPresent follows the
// verdict whether or not the bark is wanted, so mail that was already there when barking was
// switched on never barks.
[[nodiscard]] bool RecordVerdict(bool mailFound, std::int32_t barkOnMail);

}  // namespace tovik
