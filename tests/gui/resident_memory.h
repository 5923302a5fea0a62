// How much of this process is in memory now, as the system counts it: one file per system,
// resident_memory_<os>.cpp (the resident set on Linux, the working set on Windows).
#pragma once

namespace tovik::guitest {

// In kB; 0 when the system does not say.
long ResidentKb();

}  // namespace tovik::guitest
