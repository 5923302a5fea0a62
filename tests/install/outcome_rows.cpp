// Prints every check outcome as "name|text", one a line, in the order of the enum: the rows
// that tovik-check(1) must show.
#include <cstdio>
#include <string>

#include "core/mailbox_check.h"

int main() {
  for (std::size_t i = 0; i < tovik::kCheckOutcomeCount; ++i) {
    const auto outcome = static_cast<tovik::CheckOutcome>(i);
    std::printf("%s|%s\n", std::string(tovik::OutcomeName(outcome)).c_str(),
                std::string(tovik::OutcomeText(outcome)).c_str());
  }
  return 0;
}
