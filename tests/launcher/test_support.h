// Scratch directories, a recording stand-in for the mail program, and bounded process runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tovik::test {

inline constexpr std::chrono::seconds kWaitBound{10};
// A descriptor the tests leave open without close-on-exec: the started program must not have it.
inline constexpr int kLeakedFd = 57;

// A fresh directory under the system's temporary directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::filesystem::path& file, const std::string& text, bool executable = false);
std::string ReadFile(const std::filesystem::path& file);

// One start of the recorder as it saw itself.
struct RecordedRun {
  int pid = 0;
  std::vector<std::string> args;
  bool leakedFdOpen = false;
  bool pipeIgnored = false;
};

// Writes an executable shell script at script that records each start as a file in runsDir
// (named by its pid, written whole before it appears) and exits.
void WriteRecorder(const std::filesystem::path& script, const std::filesystem::path& runsDir);

// The runs recorded in runsDir so far.
std::vector<RecordedRun> RecordedRuns(const std::filesystem::path& runsDir);
// Waits, at most kWaitBound, until runsDir holds count runs; returns what it holds then.
std::vector<RecordedRun> WaitForRuns(const std::filesystem::path& runsDir, std::size_t count);

// Pids of the calling process's children, and those of them that are zombies.
std::vector<int> ChildrenOfThisProcess(bool zombiesOnly);

struct ProcessResult {
  bool finished = false;  // false: killed after kWaitBound
  int exitStatus = -1;
  std::string output;  // its standard output
};
// Runs program with args and exactly the given environment, at most kWaitBound.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment);

}  // namespace tovik::test
