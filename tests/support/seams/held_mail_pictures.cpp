// What tests see of the mail indicator's pictures.
#include "shell/held_mail_pictures.h"

#include "tests/support/seams.h"

namespace tovik {

std::size_t HeldMailPictures() {
  return HeldMailPictureList().size();
}

}  // namespace tovik
