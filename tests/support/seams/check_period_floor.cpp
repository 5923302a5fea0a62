// In place of core/check_period_floor.cpp: a floor that tests can lower and restore.
#include <atomic>

#include "core/check_cycle.h"
#include "tests/support/seams.h"

namespace tovik {

namespace {
std::atomic<std::uint32_t> floorMs{kMinCheckPeriodMs};
}  // namespace

std::uint32_t CheckPeriodFloorMs() {
  return floorMs.load();
}

void SetCheckPeriodFloorForTests(std::uint32_t newFloorMs) {
  floorMs = newFloorMs;
}

}  // namespace tovik
