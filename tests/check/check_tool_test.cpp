// tovik-check's two lines, exit status and transcript, against a scripted server on port 110
// of a private network namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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
using fakes::Line;
using fakes::Receive;
using fakes::ResetHere;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs program (tovik-check unless told) in dir with args and input on its standard input (a
// few bytes, which the pipe holds); every wait bounded, the child stopped by its PID.
ToolRun RunTool(const std::filesystem::path& dir, const std::vector<std::string>& args,
                const char* program = TOVIK_CHECK_PATH, const std::string& input = "") {
  ToolRun run;
  int inPipe[2];
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    return run;
  }
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::execv(program, argv.data());
    ::_exit(121);
  }
  // Written while this end still reads too, so a child that never reads cannot raise SIGPIPE.
  if (!input.empty() && ::write(inPipe[1], input.data(), input.size()) < 0) run.err = "no input";
  ::close(inPipe[0]);
  ::close(inPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buffer[4096];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& entry : fds) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
  if (open > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

ToolRun RunTool(const std::filesystem::path& dir, const char* arg,
                const char* program = TOVIK_CHECK_PATH) {
  return RunTool(dir, arg ? std::vector<std::string>{arg} : std::vector<std::string>{}, program);
}

struct ToolCase {
  const char* name;
  FakeScript script;
  const char* arg;
  int status;
  std::string out;
  std::string errHas;  // a line the transcript on stderr must hold; empty: no check
};

class CheckTool : public ::testing::TestWithParam<ToolCase> {};

TEST_P(CheckTool, PrintsVerdictAndOutcome) {
  if (const std::string why = fakes::NoPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  const ToolCase& c = GetParam();
  std::string error;
  ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
  FakePop3Options options;
  options.port = kPop3Port;
  FakePop3Server server(c.script, options);
  ASSERT_TRUE(server.ok()) << server.error();

  char pattern[] = "/tmp/tovik-check-tool.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "tovik.ini") << "127.0.0.1\r\nu\r\nsecret\r\n5\r\n0\r\n";
  const ToolRun run = RunTool(dir, c.arg);
  std::filesystem::remove_all(dir);

  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.out);
  if (!c.errHas.empty()) {
    EXPECT_NE(run.err.find(c.errHas + "\n"), std::string::npos) << run.err;
  }
  EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckTool,
    ::testing::Values(ToolCase{"Completed", GoodConversation("+OK 2 20"), "-v", 0,
                               "verdict: mail\noutcome: completed\n", "C: PASS ****"},
                      ToolCase{"NoMail", GoodConversation("+OK 0 0"), nullptr, 0,
                               "verdict: no mail\noutcome: completed\n", ""},
                      ToolCase{"ControlBytesShownEscaped",
                               {Line("+OK \x1b[2J\\"), Receive(), Line("-ERR")},
                               "-v",
                               1,
                               "verdict: none\noutcome: userRejected: invalid user ID\n",
                               "S: +OK \\x1b[2J\\\\"},
                      ToolCase{"NoGreeting",
                               {CloseHere()},
                               nullptr,
                               1,
                               "verdict: none\noutcome: noGreeting: no responce 1\n",
                               ""},
                      ToolCase{"Reset",
                               {Line("+OK"), Receive(), ResetHere()},
                               nullptr,
                               3,
                               "verdict: none\noutcome: error: recv: Connection reset by peer\n",
                               ""},
                      ToolCase{"ResetAfterVerdict",
                               {Line("+OK"), Receive(), Line("+OK"), Receive(), Line("+OK"),
                                Receive(), Line("+OK 0 0"), Receive(), ResetHere()},
                               nullptr,
                               3,
                               "verdict: no mail\noutcome: error: recv: Connection reset by peer\n",
                               ""}),
    [](const auto& info) { return info.param.name; });

// The outcomes of secure and refused-for-now checks, with the server text of their own.
struct SecureToolCase {
  const char* name;
  std::string server;
  FakeScript script;
  int status;
  std::string out;
  std::vector<std::string> errHas;  // lines the transcript must hold
  std::string errLacks;             // a text it must not hold; empty: no check
};

class CheckToolSecure : public ::testing::TestWithParam<SecureToolCase> {};

TEST_P(CheckToolSecure, PrintsOutcomeAndTranscript) {
  if (const std::string why = fakes::NoPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  const SecureToolCase& c = GetParam();
  std::string error;
  ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
  FakePop3Options options;
  options.port = kPop3Port;
  FakePop3Server server(c.script, options);
  ASSERT_TRUE(server.ok()) << server.error();
  char pattern[] = "/tmp/tovik-check-tool.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  std::ofstream(dir / "tovik.ini") << c.server << "\r\nu\r\nsecret\r\n5\r\n0\r\n";
  const ToolRun run = RunTool(dir, "-v");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, c.out);
  for (const std::string& line : c.errHas) {
    EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << run.err;
  }
  if (!c.errLacks.empty()) {
    EXPECT_EQ(run.err.find(c.errLacks), std::string::npos) << run.err;
  }
  EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CheckToolSecure,
    ::testing::Values(
        SecureToolCase{
            "InUse",
            "127.0.0.1",
            {Line("+OK"), Receive(), Line("+OK"), Receive(), Line("-ERR [IN-USE] locked")},
            5,
            "verdict: none\noutcome: temporarilyRefused\n",
            {"C: PASS ****", "S: -ERR [IN-USE] locked"},
            ""},
        SecureToolCase{"StlsRefused",
                       "pop3://127.0.0.1",
                       {Line("+OK"), Receive(), Line("-ERR no TLS here")},
                       4,
                       "verdict: none\noutcome: stlsRefused: server refuses a secure connection\n",
                       {"C: STLS", "S: -ERR no TLS here"},
                       "USER"},
        SecureToolCase{"PlainServerSpokenToInTls",
                       "pop3s://127.0.0.1:110",
                       {Line("+OK plain"), Receive()},
                       4,
                       "verdict: none\noutcome: tlsFailed: cannot make a secure connection\n",
                       {},
                       "USER"},
        // C1 controls, raw or UTF-8 encoded, are escaped; other UTF-8 stays as it is.
        SecureToolCase{"C1ControlsShownEscaped",
                       "127.0.0.1",
                       {Line("+OK \xc2\x9b"
                             "31m \x9b"
                             "2J \xc2\x85 \xc3\xa9 \xe3\x81\x82 "
                             "\xc2\xa0 \xe3\x81"),
                        Receive(), Line("-ERR")},
                       1,
                       "verdict: none\noutcome: userRejected: invalid user ID\n",
                       {"S: +OK \\xc2\\x9b31m \\x9b2J \\xc2\\x85 \xc3\xa9 \xe3\x81\x82 \xc2\xa0 "
                        "\xe3\\x81"},
                       ""}),
    [](const auto& info) { return info.param.name; });

TEST(CheckTool, HelpPrintsTheUsageOnStandardOutput) {
  struct Tool {
    const char* path;
    const char* usage;
  };
  for (const Tool& tool :
       {Tool{TOVIK_CHECK_PATH, "usage: tovik-check [-v]\n"},
        Tool{TOVIK_WRITE_SETTINGS_PATH, "usage: tovik-write-settings SERVER USER MINUTES BARK"}}) {
    const ToolRun run = RunTool(std::filesystem::temp_directory_path(), "--help", tool.path);
    EXPECT_EQ(run.status, 0) << tool.path;
    EXPECT_TRUE(run.out.starts_with(tool.usage)) << run.out;
    EXPECT_NE(run.out.find("exit status"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "") << tool.path;
  }
}

// A ./tovik.ini that is there but cannot be read is named on stderr; the check runs on with the
// built-in settings (localhost), so its two lines and status stay those of a failed connection.
TEST(CheckTool, SettingsFileThatCannotBeReadIsNamedOnStandardError) {
  const bool root = ::geteuid() == 0;
  std::string error;
  // Nothing listens in a namespace of our own; elsewhere something might on localhost:110.
  if (root) {
    ASSERT_TRUE(fakes::EnterPrivateNetworkNamespace(error)) << error;
  }
  struct Case {
    const char* name;
    bool asRoot;  // root reads any file, whatever its mode
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a directory", true, [](const auto& file) { std::filesystem::create_directory(file); }},
      {"no read permission", false,
       [](const auto& file) {
         std::ofstream(file) << "127.0.0.1\r\nu\r\nsecret\r\n5\r\n0\r\n";
         ASSERT_EQ(::chmod(file.c_str(), 0), 0);
       }},
  };
  for (const Case& c : cases) {
    if (root && !c.asRoot) continue;
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/tovik-check-unreadable.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;
    c.make(dir / "tovik.ini");
    const ToolRun run = RunTool(dir, nullptr);
    std::filesystem::remove_all(dir);
    EXPECT_NE(run.err.find("./tovik.ini exists but cannot be read"), std::string::npos) << run.err;
    EXPECT_TRUE(run.out.starts_with("verdict: none\noutcome: ")) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
    if (root) {
      EXPECT_EQ(run.out, "verdict: none\noutcome: connectFailed: cannot connect to server\n");
      EXPECT_EQ(run.status, 1);
    }
  }
}

// What is in the key's place, and what tovik-write-settings must say of it.
struct KeyCase {
  const char* name;
  std::function<void(const std::filesystem::path& key)> make;
  const char* said;
  bool needsRoot;
  bool nextRunSaves;  // a damaged key of ours was kept aside and a new one made
};

class WriteSettingsKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(WriteSettingsKey, NamesTheKeysProblemAsTheSettingsDialogDoes) {
  const KeyCase& c = GetParam();
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root to give the key to another user";
  char pattern[] = "/tmp/tovik-write-key.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  const std::filesystem::path key = dir / "data" / "tovik" / "key";
  std::filesystem::create_directories(key.parent_path());
  c.make(key);
  const std::vector<std::string> args{"pop3s://pop.example.com", "alice", "5", "1"};
  const ToolRun first = RunTool(dir, args, TOVIK_WRITE_SETTINGS_PATH, "secret\n");
  const bool written = std::filesystem::exists(dir / "tovik.ini");
  const ToolRun again = RunTool(dir, args, TOVIK_WRITE_SETTINGS_PATH, "secret\n");
  std::filesystem::remove_all(dir);

  EXPECT_EQ(first.status, 1);
  EXPECT_FALSE(written);
  EXPECT_EQ(first.out, "");
  EXPECT_NE(first.err.find("パスワードを保護できなかった"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find(key.string()), std::string::npos) << first.err;
  EXPECT_NE(first.err.find(c.said), std::string::npos) << first.err;
  EXPECT_EQ(first.err.find("cannot write"), std::string::npos) << first.err;
  EXPECT_EQ(again.status, c.nextRunSaves ? 0 : 1) << again.err;
  if (c.nextRunSaves) {
    EXPECT_NE(first.err.find(key.string() + ".damaged-1"), std::string::npos) << first.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, WriteSettingsKey,
    ::testing::Values(
        KeyCase{"wrongSize",
                [](const auto& key) { std::ofstream(key, std::ios::binary) << "short"; },
                "壊れていた", false, true},
        KeyCase{"directory", [](const auto& key) { std::filesystem::create_directory(key); },
                "壊れていた", false, true},
        KeyCase{"anotherUsers",
                [](const auto& key) {
                  std::ofstream(key, std::ios::binary) << std::string(32, 'k');
                  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
                },
                "別のユーザー", true, false}),
    [](const auto& info) { return info.param.name; });

TEST(CheckTool, AnyOtherArgumentIsBadUsage) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (const char* arg : {"-x", "--verbose", "", "v"}) {
    const ToolRun run = RunTool(dir, arg);
    EXPECT_EQ(run.status, 2) << arg;
    EXPECT_EQ(run.out, "") << arg;
  }
}

}  // namespace
}  // namespace tovik
