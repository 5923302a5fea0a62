#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovik::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "tovik-launcher-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& file, const std::string& text, bool executable) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  if (executable) {
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
  }
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteRecorder(const fs::path& script, const fs::path& runsDir) {
  fs::create_directories(runsDir);
  WriteFile(script,
            "#!/bin/sh\n"
            "out='" +
                runsDir.string() +
                "'/$$\n"
                "{\n"
                "  echo \"args $#\"\n"
                "  for a in \"$@\"; do echo \"arg $a\"; done\n"
                "  if [ -e /proc/$$/fd/" +
                std::to_string(kLeakedFd) +
                " ]; then echo 'fd open';"
                " else echo 'fd closed'; fi\n"
                "  echo \"sigign $(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\"\n"
                "} > \"$out.part\"\n"
                "mv \"$out.part\" \"$out\"\n",
            true);
}

std::vector<RecordedRun> RecordedRuns(const fs::path& runsDir) {
  std::vector<RecordedRun> runs;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(runsDir, error)) {
    if (entry.path().extension() == ".part") continue;
    RecordedRun run;
    run.pid = std::stoi(entry.path().filename().string());
    std::istringstream lines(ReadFile(entry.path()));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("arg ")) {
        run.args.push_back(line.substr(4));
      } else if (line == "fd open") {
        run.leakedFdOpen = true;
      } else if (line.starts_with("sigign ")) {
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        run.pipeIgnored = (mask >> (SIGPIPE - 1)) & 1u;
      }
    }
    runs.push_back(run);
  }
  return runs;
}

std::vector<RecordedRun> WaitForRuns(const fs::path& runsDir, std::size_t count) {
  const Clock::time_point deadline = Clock::now() + kWaitBound;
  std::vector<RecordedRun> runs = RecordedRuns(runsDir);
  while (runs.size() < count && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runs = RecordedRuns(runsDir);
  }
  return runs;
}

std::vector<int> ChildrenOfThisProcess(bool zombiesOnly) {
  std::vector<int> children;
  const std::string self = std::to_string(getpid());
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // /proc/<pid>/stat: pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const std::string stat = ReadFile(entry.path() / "stat");
    const std::string::size_type end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 1));
    std::string state, ppid;
    fields >> state >> ppid;
    if (ppid == self && (!zombiesOnly || state == "Z")) children.push_back(std::stoi(name));
  }
  return children;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& environment) {
  std::vector<std::string> envText;
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(output[1], STDOUT_FILENO);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(output[1]);

  ProcessResult result;
  const Clock::time_point deadline = Clock::now() + kWaitBound;
  bool open = true;
  while (open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd readable = {output[0], POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t got = read(output[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      open = false;
    } else {
      result.output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(output[0]);

  int status = 0;
  pid_t done = 0;
  while (done == 0 && Clock::now() < deadline) {
    done = waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) done = 0;
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == pid) {
    result.finished = true;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return result;
}

}  // namespace tovik::test
