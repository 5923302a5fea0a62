#include "core/secret.h"

namespace tovik {

void WipeText(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.capacity(); ++i) bytes[i] = '\0';
  text.clear();
}

}  // namespace tovik
