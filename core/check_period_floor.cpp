// The program's floor of the check period. Alone in its file: tests link their own in its place
// (tests/support/seams/check_period_floor.cpp) so that they need not wait a minute per check.
#include "core/check_cycle.h"

namespace tovik {

std::uint32_t CheckPeriodFloorMs() {
  return kMinCheckPeriodMs;
}

}  // namespace tovik
