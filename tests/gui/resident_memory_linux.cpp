#include <unistd.h>

#include <fstream>

#include "tests/gui/resident_memory.h"

namespace tovik::guitest {

long ResidentKb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace tovik::guitest
