// Runs the mailto lookup or the launcher in a process of its own, for the launcher tests.
//   launcher_probe read       prints "command <text>" or "none"
//   launcher_probe launch N   runs the launcher N times, printing "passed-on" or "not-passed-on"
//                             for each, then waits for every program it started to end and
//                             prints "reaped <count>"
// As a subreaper the probe inherits the programs the launcher leaves running apart, so the
// count says exactly how many processes were started, and it is final when the probe ends.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "shell/launch_mail_program.h"
#include "shell/platform/mailto.h"

namespace {

int Read() {
  const std::optional<std::string> command = tovik::ReadMailtoCommand();
  if (command) {
    std::printf("command %s\n", command->c_str());
  } else {
    std::printf("none\n");
  }
  return 0;
}

// Stops whatever is still running of ours, each by its pid.
void StopChildren() {
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::string::size_type end = text.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(text.substr(end + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self) kill(std::stoi(entry.path().filename().string()), SIGKILL);
  }
}

int Launch(int times) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 3;
  for (int i = 0; i < times; ++i) {
    std::printf("%s\n", tovik::LaunchMailProgramSteps() ? "passed-on" : "not-passed-on");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int reaped = 0;
  for (;;) {
    const pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0) {
      ++reaped;
    } else if (pid < 0 && errno == ECHILD) {
      break;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      std::printf("unfinished\n");
      StopChildren();
      return 2;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::printf("reaped %d\n", reaped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "read") == 0) return Read();
  if (argc == 3 && std::strcmp(argv[1], "launch") == 0) return Launch(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: launcher_probe read | launch N\n");
  return 64;
}
