// Starting another program apart from this one, and ending this one.
//
// The program is started by a double fork: the intermediate child forks the program and exits at
// once, and only that intermediate child is waited for, by its own pid. The program is then
// nobody's child of ours, so it leaves no zombie and no other wait of the process sees it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/platform/process.h"

namespace tovik {
namespace {

// How long the start may take to report whether the program could be run at all. Past it the
// start counts as done; the program runs on regardless.
constexpr int kStartReportTimeoutMs = 5000;

// Marks every descriptor from 3 on as close-on-exec, so the program inherits only the standard
// three. Only async-signal-safe calls: this runs between fork and exec.
void CloseInheritedOnExec(int maxFd) {
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < maxFd; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Gives the program a clean start: no blocked signals, no ignored ones (an ignored SIGPIPE of
// ours would otherwise carry over), a session of its own so it outlives our terminal.
void ResetForExec() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction byDefault = {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &byDefault, nullptr);
  }
  setsid();
}

void ReportAndExit(int reportFd, int error) {
  const ssize_t ignored = write(reportFd, &error, sizeof error);
  (void)ignored;
  _exit(127);
}

int MaxDescriptor() {
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > 65536) {
    return 65536;
  }
  return static_cast<int>(limit.rlim_cur);
}

// Reads the start's report: nothing before the pipe closes means the exec succeeded.
bool ReadStartReport(int reportFd) {
  pollfd waitFor = {reportFd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&waitFor, 1, kStartReportTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return true;
  int error = 0;
  ssize_t got;
  do {
    got = read(reportFd, &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  return got == 0;
}

}  // namespace

bool SpawnNoWait(const std::string& path) {
  return SpawnNoWait(path, {});
}

bool SpawnNoWait(const std::string& path, const std::vector<std::string>& arguments) {
  if (path.empty()) return false;
  const int maxFd = MaxDescriptor();
  // Made before the fork: the child only execs.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return false;

  const pid_t intermediate = fork();
  if (intermediate < 0) {
    close(report[0]);
    close(report[1]);
    return false;
  }
  if (intermediate == 0) {
    close(report[0]);
    const pid_t program = fork();
    if (program < 0) ReportAndExit(report[1], errno);
    if (program == 0) {
      ResetForExec();
      CloseInheritedOnExec(maxFd);
      execv(path.c_str(), argv.data());
      ReportAndExit(report[1], errno);
    }
    _exit(0);
  }

  close(report[1]);
  // The intermediate child does nothing but fork, so this wait ends at once. ECHILD: someone
  // else already reaped it, or children are not kept (SIGCHLD ignored).
  while (waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
  }
  const bool started = ReadStartReport(report[0]);
  close(report[0]);
  return started;
}

// Not dumpable: no core image, and no ptrace attach by other processes of the user; a core
// limit of zero as well, for a core pattern that would write one all the same.
void ForbidCoreImages() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

void ExitProcess(int status) {
  std::exit(status);
}

}  // namespace tovik
