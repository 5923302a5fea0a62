// Starting another program and ending this one.
#pragma once

#include <string>
#include <vector>

namespace tovik {

// Starts the program at path as a process of its own with no arguments, without waiting, and
// leaves no zombie behind. False when it could not be started (nobody looks at it).
bool SpawnNoWait(const std::string& path);
// The same with these arguments after the program's name; no shell sees them.
bool SpawnNoWait(const std::string& path, const std::vector<std::string>& arguments);

// Keeps the process's memory, which holds the password in clear while a check runs, out of core
// images and out of reach of debuggers of the same user, where the platform allows it. Called
// first thing by each program.
void ForbidCoreImages();

// Ends the process with status; exit handlers run.
[[noreturn]] void ExitProcess(int status);

}  // namespace tovik
