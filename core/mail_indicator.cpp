#include "core/mail_indicator.h"

namespace tovik {

bool mailPresent = false;

MailReaction RecordVerdict(bool mailFound, std::int32_t barkOnMail) {
  MailReaction reaction;
  reaction.announce = mailFound && !mailPresent;
  reaction.bark = reaction.announce && barkOnMail != 0;
  reaction.withdraw = !mailFound && mailPresent;
  mailPresent = mailFound;
  return reaction;
}

}  // namespace tovik
