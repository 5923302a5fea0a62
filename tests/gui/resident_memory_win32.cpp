#include <windows.h>
// after windows.h, which it needs
#include <psapi.h>

#include "tests/gui/resident_memory.h"

namespace tovik::guitest {

long ResidentKb() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

}  // namespace tovik::guitest
