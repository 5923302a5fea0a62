// A check that crashes while it waits on the server, with the password in its memory, leaves no
// core image behind, even with the core limit raised for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/fake_pop3_server.h"
#include "tests/support/net_namespace.h"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using namespace tovik::fakes;

#ifdef TOVIK_CHECK_PATH

TEST(CoreImage, CrashedCheckLeavesNoCoreFile) {
  if (const std::string why = fakes::NoPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  std::string error;
  ASSERT_TRUE(EnterPrivateNetworkNamespace(error)) << error;
  FakePop3Options options;
  options.port = 110;
  FakePop3Server server(
      FakeScript{Line("+OK ready"), Receive(), Line("+OK"), Receive(), StaySilent()}, options);
  ASSERT_TRUE(server.ok()) << server.error();

  std::string pattern = (std::filesystem::temp_directory_path() / "tovik-core.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "tovik.ini") << "127.0.0.1\r\nu\r\ncore-image-secret\r\n5\r\n0\r\n";

  const pid_t pid = ::fork();
  if (pid == 0) {
    // As much core as the system would write: only the program itself may prevent it.
    const rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_CORE, &unlimited) != 0 || ::chdir(dir.c_str()) != 0) ::_exit(126);
    // A sanitizer build would catch the signal itself and keep cores off on its own.
    ::setenv("ASAN_OPTIONS", "handle_segv=0:disable_coredump=0:detect_leaks=0", 1);
    ::execl(TOVIK_CHECK_PATH, TOVIK_CHECK_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Waiting for the STAT reply, the password sent: the moment a secret is in memory.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.Received(0).find("PASS") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(server.Received(0).find("PASS core-image-secret"), std::string::npos);
  ::kill(pid, SIGSEGV);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_FALSE(WCOREDUMP(status));
  std::size_t cores = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("core")) ++cores;
  }
  EXPECT_EQ(cores, 0u);
  std::filesystem::remove_all(dir);
}

#endif

}  // namespace
}  // namespace tovik
