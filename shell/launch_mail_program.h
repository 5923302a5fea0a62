// Starting the mail program that the desktop has registered for mailto links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// The program's path cut out of a registered command of the form: a double quote, the path, a
// double quote, then anything (the registered arguments, dropped). Nothing in the path is
// expanded. Nothing for a command of another form: one that does not open with a double quote,
// has no second double quote, or holds an empty path between them.
std::optional<std::string> MailProgramPath(std::string_view commandText);

// The double-click's work: reads the registered mailto command and starts the program at its
// path with the registered arguments but no address (as the desktop starts it with none),
// without a shell, without waiting and without looking at whether it started. Shows nothing.
//
// Returns whether the double-click is to be passed on to default processing: false only when no
// handler is registered at all. A command of another form starts nothing and is passed on.
bool LaunchMailProgramSteps();

}  // namespace tovik
