// A mail program of the test's own, made the system's handler of mailto links for this
// process while the object lives, that notes how many arguments it was started with. One file
// per system: mail_program_<os>.cpp (a desktop of the test's own on Linux, the mailto command
// in the registry on Windows).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovik::guitest {

class NotingMailProgram {
 public:
  // Made under dir, in a folder whose name has a space. Linux: before the desktop's
  // configuration is first read in this process.
  explicit NotingMailProgram(const std::filesystem::path& dir);
  ~NotingMailProgram();
  NotingMailProgram(const NotingMailProgram&) = delete;
  NotingMailProgram& operator=(const NotingMailProgram&) = delete;

  // Empty when all is set; otherwise what failed.
  const std::string& error() const { return error_; }
  // Once the program has run: how many arguments it had.
  std::optional<int> ArgumentCount() const;

 private:
  std::filesystem::path note_;
  std::string error_;
  std::optional<std::wstring> savedCommand_;  // Windows: the handler before ours
};

}  // namespace tovik::guitest
