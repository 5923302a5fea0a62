// Starting another program and ending this one.
#pragma once

#include <string>

namespace tovik {

// Starts the program at path as a process of its own with no arguments, without waiting, and
// leaves no zombie behind. False when it could not be started (nobody looks at it).
bool SpawnNoWait(const std::string& path);

// Ends the process with status; exit handlers run.
[[noreturn]] void ExitProcess(int status);

}  // namespace tovik
