#include "core/mail_indicator.h"

namespace tovik {

bool mailPresent = false;

bool RecordVerdict(bool mailFound, std::int32_t barkOnMail) {
  const bool bark = mailFound && !mailPresent && barkOnMail != 0;
  mailPresent = mailFound;
  return bark;
}

}  // namespace tovik
