// Starting a program apart: real processes, recorded by a script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "shell/platform/process.h"
#include "test_support.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using test::RecordedRun;

class SpawnNoWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runs_ = scratch_.path() / "runs";
    recorder_ = scratch_.path() / "my mail" / "mail.sh";
    test::WriteRecorder(recorder_, runs_);
  }

  test::ScratchDir scratch_;
  fs::path runs_;
  fs::path recorder_;
};

TEST_F(SpawnNoWaitTest, StartsTheProgramWithNoArgumentsAndNothingOfOurs) {
  // What the program must not inherit: a descriptor left open across exec, an ignored SIGPIPE.
  const int marker = open(recorder_.c_str(), O_RDONLY);
  ASSERT_GE(marker, 0);
  ASSERT_EQ(dup2(marker, test::kLeakedFd), test::kLeakedFd);
  close(marker);
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &before);

  const bool started = SpawnNoWait(recorder_.string());

  sigaction(SIGPIPE, &before, nullptr);
  close(test::kLeakedFd);
  EXPECT_TRUE(started);
  const std::vector<RecordedRun> runs = test::WaitForRuns(runs_, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].args.empty());
  EXPECT_FALSE(runs[0].leakedFdOpen);
  EXPECT_FALSE(runs[0].pipeIgnored);
  EXPECT_NE(runs[0].pid, getpid());
}

TEST_F(SpawnNoWaitTest, EveryCallStartsAnotherProcessAndLeavesNoChildOfOurs) {
  constexpr std::size_t kStarts = 3;
  for (std::size_t i = 0; i < kStarts; ++i) ASSERT_TRUE(SpawnNoWait(recorder_.string()));
  const std::vector<RecordedRun> runs = test::WaitForRuns(runs_, kStarts);
  ASSERT_EQ(runs.size(), kStarts);
  std::set<int> pids;
  for (const RecordedRun& run : runs) pids.insert(run.pid);
  EXPECT_EQ(pids.size(), kStarts);
  // The programs have ended; none of them, nor any go-between, is left as our zombie.
  EXPECT_TRUE(test::ChildrenOfThisProcess(false).empty());
}

TEST_F(SpawnNoWaitTest, LeavesOtherChildrenToTheirOwnWaits) {
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  const pid_t own = fork();
  ASSERT_GE(own, 0);
  if (own == 0) {
    // Ends when the test closes its end of the pipe, with a status of its own.
    close(hold[1]);
    char byte;
    const ssize_t ignored = read(hold[0], &byte, 1);
    (void)ignored;
    _exit(42);
  }
  close(hold[0]);

  EXPECT_TRUE(SpawnNoWait(recorder_.string()));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), 0) << "only our own child is left, still running";

  close(hold[1]);
  int status = 0;
  ASSERT_EQ(waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(test::WaitForRuns(runs_, 1).size(), 1u);
}

TEST_F(SpawnNoWaitTest, ReportsWhatCannotBeStartedAndStartsNothing) {
  const fs::path notExecutable = scratch_.path() / "plain.txt";
  test::WriteFile(notExecutable, "#!/bin/sh\nexit 0\n");
  const fs::path directory = scratch_.path() / "dir";
  fs::create_directories(directory);
  // The recorder's own directory under a variable: not expanded, so no such file.
  setenv("TOVIK_TEST_MAIL_DIR", recorder_.parent_path().c_str(), 1);

  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"empty path", ""},
      {"missing file", (scratch_.path() / "gone" / "mail.sh").string()},
      {"not executable", notExecutable.string()},
      {"a directory", directory.string()},
      {"a bare name (no search of PATH)", "sh"},
      {"a variable reference", "$TOVIK_TEST_MAIL_DIR/mail.sh"},
      {"a variable reference (cmd form)", "%TOVIK_TEST_MAIL_DIR%/mail.sh"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(SpawnNoWait(c.path)) << c.what;
  }
  unsetenv("TOVIK_TEST_MAIL_DIR");
  EXPECT_TRUE(test::RecordedRuns(runs_).empty());
  EXPECT_TRUE(test::ChildrenOfThisProcess(false).empty());
}

}  // namespace
}  // namespace tovik
