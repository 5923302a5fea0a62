// The launcher: cutting the program's path out of the registered command, and the whole
// double-click's work over a real desktop configuration (a test XDG tree) and real processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/launch_mail_program.h"
#include "test_support.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using test::RecordedRun;

TEST(MailProgramPathTest, CutsThePathBetweenTheFirstTwoQuotes) {
  const struct {
    const char* command;
    std::optional<std::string> path;
  } cases[] = {
      {R"("/usr/bin/mailer" %u)", "/usr/bin/mailer"},
      {R"("/opt/my mail/mail.sh" %u)", "/opt/my mail/mail.sh"},
      {R"("/usr/bin/mailer")", "/usr/bin/mailer"},
      {R"("/usr/bin/mailer"--compose "x y")", "/usr/bin/mailer"},
      {R"("$HOME/bin/mailer" %u)", "$HOME/bin/mailer"},  // taken as it stands, not expanded
      {R"("/a"b" %u)", "/a"},
      // Other forms: nothing to start.
      {R"("" %u)", std::nullopt},
      {R"("")", std::nullopt},
      {R"(/usr/bin/mailer %u)", std::nullopt},
      {R"( "/usr/bin/mailer" %u)", std::nullopt},
      {R"("/usr/bin/mailer %u)", std::nullopt},
      {R"(")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailProgramPath(c.command), c.path) << c.command;
  }
}

// A desktop of its own: the XDG directories GIO reads, all inside a scratch directory, with
// desktop entries and the default-applications list written by the test.
class LauncherTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return scratch_.path(); }
  fs::path Applications() const { return Dir() / "data" / "applications"; }
  fs::path Runs() const { return Dir() / "runs"; }

  void WriteDesktopEntry(const std::string& name, const std::string& exec) {
    test::WriteFile(Applications() / name,
                    "[Desktop Entry]\n"
                    "Type=Application\n"
                    "Name=Test Mail\n"
                    "Exec=" +
                        exec +
                        "\n"
                        "MimeType=x-scheme-handler/mailto;\n");
  }
  void SetDefaultMailer(const std::string& name) {
    test::WriteFile(Dir() / "config" / "mimeapps.list",
                    "[Default Applications]\nx-scheme-handler/mailto=" + name + "\n");
  }
  // Registers the recorder at script as the mailto handler, with that Exec line.
  void RegisterRecorder(const fs::path& script, const std::string& exec) {
    test::WriteRecorder(script, Runs());
    WriteDesktopEntry("testmail.desktop", exec);
    SetDefaultMailer("testmail.desktop");
  }

  test::ProcessResult Probe(const std::vector<std::string>& args) const {
    std::map<std::string, std::string> env = {
        {"HOME", (Dir() / "home").string()},
        {"XDG_CONFIG_HOME", (Dir() / "config").string()},
        {"XDG_CONFIG_DIRS", (Dir() / "sysconfig").string()},
        {"XDG_DATA_HOME", (Dir() / "data").string()},
        {"XDG_DATA_DIRS", (Dir() / "sysdata").string()},
        {"XDG_CACHE_HOME", (Dir() / "cache").string()},
        {"PATH", (Dir() / "bin").string() + ":/usr/bin:/bin"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env[name] = value;
    }
    return test::RunProcess(TOVIK_LAUNCHER_PROBE, args, env);
  }
  std::string ReadCommand() const {
    const test::ProcessResult result = Probe({"read"});
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0);
    return result.output;
  }
  // The launcher's answers, one line each, and the count of programs it started.
  std::string Launch(int times) const {
    const test::ProcessResult result = Probe({"launch", std::to_string(times)});
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.output;
  }

  // A path of exactly length bytes in the scratch directory, ending in "/mail.sh".
  fs::path PathOfLength(std::size_t length) const {
    const std::string leaf = "/mail.sh";
    std::string path = Dir().string();
    while (path.size() + leaf.size() < length) {
      const std::size_t room = length - leaf.size() - path.size();
      path += '/';
      path.append(room > 201 ? 100 : room - 1, 'd');
    }
    path += leaf;
    EXPECT_EQ(path.size(), length);
    return path;
  }

  test::ScratchDir scratch_;
};

TEST_F(LauncherTest, StartsTheHandlerAtAPathWithBlanksWithNoArguments) {
  const fs::path script = Dir() / "my mail" / "mail.sh";
  RegisterRecorder(script, "\"" + script.string() + "\" %u");

  EXPECT_EQ(ReadCommand(), "command \"" + script.string() + "\" %u\n");
  EXPECT_EQ(Launch(1), "passed-on\nreaped 1\n");
  const std::vector<RecordedRun> runs = test::RecordedRuns(Runs());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].args.empty());
}

TEST_F(LauncherTest, EveryLaunchStartsTheProgramAnew) {
  const fs::path script = Dir() / "my mail" / "mail.sh";
  RegisterRecorder(script, "\"" + script.string() + "\" %u");

  EXPECT_EQ(Launch(2), "passed-on\npassed-on\nreaped 2\n");
  const std::vector<RecordedRun> runs = test::RecordedRuns(Runs());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].pid, runs[1].pid);
  for (const RecordedRun& run : runs) EXPECT_TRUE(run.args.empty());
}

TEST_F(LauncherTest, GivesTheProgramsAbsolutePathAndKeepsTheRegisteredArguments) {
  // A bare name found on PATH, and an unquoted absolute path, both come out quoted in full.
  RegisterRecorder(Dir() / "bin" / "mailer", "mailer --compose %u");
  EXPECT_EQ(ReadCommand(),
            "command \"" + (Dir() / "bin" / "mailer").string() + "\" --compose %u\n");
  EXPECT_EQ(Launch(1), "passed-on\nreaped 1\n");
  ASSERT_EQ(test::RecordedRuns(Runs()).size(), 1u);
  // As the desktop starts it with no address: the registered arguments, no field code.
  EXPECT_EQ(test::RecordedRuns(Runs())[0].args, std::vector<std::string>{"--compose"});
}

// Handlers registered through a wrapper: the wrapper (a stand-in that records what it was
// given, found on PATH before any real one) gets its own arguments, with the address codes
// removed, so it can start the mail program.
TEST_F(LauncherTest, WrappedHandlersGetTheirRegisteredArgumentsWithoutFieldCodes) {
  const struct {
    const char* name;
    const char* wrapper;  // the stand-in's name in bin/
    const char* exec;
    std::vector<std::string> args;
  } cases[] = {
      {"flatpak",
       "flatpak",
       "flatpak run --branch=stable --arch=x86_64 --command=mail --file-forwarding "
       "org.example.Mail @@u %u @@",
       {"run", "--branch=stable", "--arch=x86_64", "--command=mail", "--file-forwarding",
        "org.example.Mail", "@@u", "@@"}},
      {"snap",
       "env",
       "env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/mail_mail.desktop "
       "/snap/bin/mail %U",
       {"BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/mail_mail.desktop",
        "/snap/bin/mail"}},
      {"quoted",
       "mailer",
       "mailer --profile \"my mail\" --name='a b' %f %i %c %k 100%%",
       {"--profile", "my mail", "--name=a b", "100%"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Runs());
    RegisterRecorder(Dir() / "bin" / c.wrapper, c.exec);
    EXPECT_EQ(Launch(1), "passed-on\nreaped 1\n");
    const std::vector<RecordedRun> runs = test::RecordedRuns(Runs());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].args, c.args);
    fs::remove(Dir() / "bin" / c.wrapper);
  }
}

// The real env, as a handler's Exec line runs it: the mail program behind it is started.
TEST_F(LauncherTest, EnvWrapperStartsTheMailProgramBehindIt) {
  test::WriteRecorder(Dir() / "bin" / "mailer", Runs());
  WriteDesktopEntry("testmail.desktop", "/usr/bin/env TOVIK_MAIL_MODE=compose mailer -c %u");
  SetDefaultMailer("testmail.desktop");
  EXPECT_EQ(Launch(1), "passed-on\nreaped 1\n");
  const std::vector<RecordedRun> runs = test::RecordedRuns(Runs());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"-c"});
}

TEST_F(LauncherTest, ExecWithAnUnfinishedQuoteStartsNothing) {
  // The desktop itself takes no such entry as a handler.
  RegisterRecorder(Dir() / "bin" / "mailer", "mailer --name='a b %u");
  EXPECT_EQ(Launch(1), "not-passed-on\nreaped 0\n");
  EXPECT_TRUE(test::RecordedRuns(Runs()).empty());
}

TEST_F(LauncherTest, UnquotedAbsoluteExecIsQuoted) {
  const fs::path script = Dir() / "prog" / "mail.sh";
  RegisterRecorder(script, script.string() + " %U");
  EXPECT_EQ(ReadCommand(), "command \"" + script.string() + "\" %U\n");
}

TEST_F(LauncherTest, HandlerWhoseProgramIsMissingIsNoHandler) {
  WriteDesktopEntry("testmail.desktop", "\"" + (Dir() / "gone" / "mail.sh").string() + "\" %u");
  SetDefaultMailer("testmail.desktop");

  EXPECT_EQ(ReadCommand(), "none\n");
  EXPECT_EQ(Launch(1), "not-passed-on\nreaped 0\n");
}

TEST_F(LauncherTest, NoHandlerStartsNothingAndIsNotPassedOn) {
  // Once with nothing registered at all, once with a default naming an entry that is not there.
  EXPECT_EQ(ReadCommand(), "none\n");
  EXPECT_EQ(Launch(1), "not-passed-on\nreaped 0\n");

  SetDefaultMailer("testmail.desktop");
  EXPECT_EQ(ReadCommand(), "none\n");
  EXPECT_EQ(Launch(1), "not-passed-on\nreaped 0\n");
}

TEST_F(LauncherTest, CommandsUpTo511BytesStartTheProgramLongerOnesNothingButArePassedOn) {
  const struct {
    std::size_t commandBytes;
    const char* launched;
  } cases[] = {
      {511, "passed-on\nreaped 1\n"},
      {512, "passed-on\nreaped 0\n"},
  };
  for (const auto& c : cases) {
    // "path" %u: the path takes all but five bytes of the command.
    const fs::path script = PathOfLength(c.commandBytes - 5);
    RegisterRecorder(script, "\"" + script.string() + "\" %u");
    const std::string expected = c.commandBytes <= 511 ? "\"" + script.string() + "\" %u" : "";
    EXPECT_EQ(ReadCommand(), "command " + expected + "\n") << c.commandBytes;
    EXPECT_EQ(Launch(1), c.launched) << c.commandBytes;
  }
  EXPECT_EQ(test::RecordedRuns(Runs()).size(), 1u);
}

TEST_F(LauncherTest, PathHoldingADoubleQuoteStartsNothingButIsPassedOn) {
  // The form cannot carry it: the cut would end the path early, at another program's name.
  const fs::path script = Dir() / "a\"b" / "mail.sh";
  test::WriteRecorder(Dir() / "a", Runs());  // what an early cut would start
  RegisterRecorder(script, "\"" + (Dir() / "a\\\\\"b" / "mail.sh").string() + "\" %u");
  EXPECT_EQ(ReadCommand(), "command \n");
  EXPECT_EQ(Launch(1), "passed-on\nreaped 0\n");
  EXPECT_TRUE(test::RecordedRuns(Runs()).empty());
}

}  // namespace
}  // namespace tovik
