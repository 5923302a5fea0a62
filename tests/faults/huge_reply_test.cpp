// A server that sends 10 MB without a line end: the check reads and drops what does not fit a
// line, so it ends in its outcome with its memory bounded, in process and as tovik-check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mailbox_check.h"
#include "tests/support/fake_pop3_server.h"
#include "tests/support/net_namespace.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using fakes::CloseHere;
using fakes::FakePop3Options;
using fakes::FakePop3Server;
using fakes::FakeScript;
using fakes::GoodConversation;
using fakes::Raw;

constexpr std::size_t kFlood = 10 << 20;

FakeScript Flood(char first) {
  return {Raw(std::string(1, first) + std::string(kFlood - 1, 'x')), CloseHere()};
}

TEST(TenMegabytesWithoutLineEnd, EndsAsNoGreetingWithTheLineDropped) {
  FakePop3Server server(Flood('+'));
  ASSERT_TRUE(server.ok()) << server.error();
  Settings settings;
  settings.server = "127.0.0.1";
  std::size_t longest = 0;
  CheckOutcome outcome;
  {
    MailboxCheck check(server.Factory());
    check.SetTranscript(
        [&](std::string_view, std::string_view line) { longest = std::max(longest, line.size()); });
    outcome = RunMailboxCheck(check, settings, nullptr);
  }
  EXPECT_EQ(OutcomeName(outcome), "noGreeting");
  EXPECT_EQ(longest, 0u) << "a line without its end was taken as a reply";
  EXPECT_TRUE(server.WaitForFinished(1, 20s));
}

#ifdef TOVIK_CHECK_PATH

struct CheckRun {
  int exitStatus = -1;
  long peakRssKb = 0;
  std::string output;
};

long VmHwmKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// tovik-check in dir, to its end, with its peak RSS read when it exits (a ptrace exit stop).
// The kernel's rusage would not do: it counts the forking test process's own pages as well.
CheckRun RunTovikCheck(const std::filesystem::path& dir) {
  CheckRun run;
  const std::filesystem::path out = dir / "check.out";
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::raise(SIGSTOP);
    // The leak checker of a sanitizer build would need to trace the process itself.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::execl(TOVIK_CHECK_PATH, TOVIK_CHECK_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);  // its SIGSTOP
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  ::ptrace(PTRACE_CONT, pid, nullptr, nullptr);
  // tovik-check bounds its own waits; this bound is for a tovik-check that hangs all the same.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
      }
      ::usleep(1000);
      continue;
    }
    if (got != pid || WIFEXITED(status) || WIFSIGNALED(status)) break;
    int signal = WSTOPSIG(status);
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      run.peakRssKb = VmHwmKb(pid);
      signal = 0;
    } else if (signal == SIGTRAP) {
      signal = 0;  // the stop after exec
    }
    ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(out);
  run.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// tovik-check connects to port 110 only: the server takes that port in a private namespace.
TEST(TenMegabytesWithoutLineEnd, TovikCheckMemoryStaysBounded) {
  if (const std::string why = fakes::NoPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
  FakePop3Options options;
  options.port = kPop3Port;
  // The first connection is a normal check, the second the flood.
  FakePop3Server server({GoodConversation("+OK 1 100"), Flood('+')}, options);
  ASSERT_TRUE(server.ok()) << server.error();

  std::string pattern = (std::filesystem::temp_directory_path() / "tovik-flood.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "tovik.ini") << "127.0.0.1\r\nu\r\np\r\n5\r\n0\r\n";

  const CheckRun normal = RunTovikCheck(dir);
  const CheckRun flood = RunTovikCheck(dir);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(normal.exitStatus, 0) << normal.output;
  EXPECT_NE(normal.output.find("outcome: completed"), std::string::npos) << normal.output;
  EXPECT_EQ(flood.exitStatus, 1) << flood.output;
  EXPECT_NE(flood.output.find("outcome: noGreeting"), std::string::npos) << flood.output;
  // Generous: twice a normal check's peak and a few MB; holding the flood would take 10 MB+.
  EXPECT_LT(flood.peakRssKb, 2 * normal.peakRssKb + 4096)
      << "normal check " << normal.peakRssKb << " KB, flood " << flood.peakRssKb << " KB";
  std::printf("peak RSS: normal check %ld KB, 10 MB flood %ld KB\n", normal.peakRssKb,
              flood.peakRssKb);
}

#endif

}  // namespace
}  // namespace tovik
