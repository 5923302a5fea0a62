#include "tests/gui/gui_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/check_cycle.h"
#include "core/file_store.h"
#include "core/password_protection.h"
#include "core/settings.h"
#include "res/resource.h"
#include "shell/platform/settings_file.h"
#include "shell/platform/test_access.h"
#include "shell/platform/user_key.h"
#include "tests/support/seams.h"
#include "tests/support/test_env.h"

namespace tovik::guitest {

namespace {
// Death tests run the test again in a child; it must find the same directory.
constexpr char kWorkDirVariable[] = "TOVIK_GUI_TEST_DIR";
}  // namespace

void GuiTest::SetUp() {
  oldDir_ = std::filesystem::current_path();
  if (const char* inherited = std::getenv(kWorkDirVariable)) {
    dir = inherited;
  } else {
    dir = test::MakeTempDirectory("tovik-gui.");
    ASSERT_FALSE(dir.empty());
    test::SetEnv(kWorkDirVariable, dir.string());
  }
  std::filesystem::current_path(dir);
  // The user key on Linux: one of this test's own, made on first use. (Windows protects the
  // password with the user's own key, which needs no file.)
  test::SetEnv("XDG_DATA_HOME", (dir / "data").string());
  test::StartFramework();
  SetFileStore(&SystemFileStore());
  SetPasswordProtection(&UserPasswordProtection());
  theSettings = Settings{};
  SetCheckPeriodFloorForTests(kMinCheckPeriodMs);
}

void GuiTest::TearDown() {
  SetDefaultConnectionFactory({});
  SetCheckPeriodFloorForTests(kMinCheckPeriodMs);
  std::filesystem::current_path(oldDir_);
  test::UnsetEnv(kWorkDirVariable);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void GuiTest::WriteSettingsFile(const std::vector<std::string>& lines) {
  std::ofstream out(kSettingsFileName, std::ios::binary | std::ios::trunc);
  for (const auto& line : lines) out << line << "\r\n";
  ASSERT_TRUE(out.good());
}

std::string GuiTest::SettingsFileBytes() const {
  std::ifstream in(kSettingsFileName, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> GuiTest::SettingsFileLines() const {
  std::vector<std::string> lines;
  std::istringstream in(SettingsFileBytes());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

Steps& Steps::Then(std::string what, Condition until, Action action,
                   std::chrono::milliseconds bound) {
  state_->steps.push_back({std::move(what), std::move(until), std::move(action), bound, {}});
  return *this;
}

Steps& Steps::Hold(std::string what, std::chrono::milliseconds duration, Condition invariant) {
  state_->steps.push_back({std::move(what), {}, {}, duration, std::move(invariant)});
  return *this;
}

Steps& Steps::CloseEverything() {
  return Then(
      "close everything", [] { return true; }, [] { CloseEverythingNow(); });
}

void Steps::Start() {
  Arm(state_, 0);
}

void Steps::Arm(const std::shared_ptr<State>& state, std::size_t index) {
  if (state->over || index >= state->steps.size()) return;
  const Step& step = state->steps[index];
  auto fail = [state, index](const char* why) {
    if (state->over) return;
    ADD_FAILURE() << why << state->steps[index].what;
    state->over = true;
    CloseEverythingNow();
  };
  auto next = [state, index] {
    if (state->over) return;
    Arm(state, index + 1);
    if (state->steps[index].action) state->steps[index].action();
  };
  if (step.invariant) {
    const auto end = Clock::now() + step.bound;
    auto broken = std::make_shared<bool>(false);
    test::When(
        [state, end, invariant = step.invariant, broken] {
          if (state->over) return true;
          if (!invariant()) *broken = true;
          return *broken || Clock::now() >= end;
        },
        [broken, next, fail] {
          if (*broken) {
            fail("did not hold: ");
          } else {
            next();
          }
        },
        step.bound + 5s, [fail] { fail("timed out holding: "); });
    return;
  }
  test::When([state, until = step.until] { return state->over || until(); },
             // The action may run a modal loop of its own: the next step waits already.
             [next] { test::After(0ms, next); }, step.bound,
             [fail] { fail("timed out waiting for: "); });
}

void CloseEverythingNow() {
  if (CWnd* main = AfxGetMainWnd()) main->KillTimer(CHECK_TIMER_ID);
  // One window per turn of the loop, so each nested loop can return before the next closes.
  test::When([] { return true; },
             [] {
               if (!test::OpenMessageBoxes().empty()) {
                 test::PressMessageBoxOk();
               } else if (const auto dialogs = test::OpenDialogs(); !dialogs.empty()) {
                 dialogs.back()->EndDialog(IDCANCEL);
               } else {
                 return;
               }
               test::After(10ms, [] { CloseEverythingNow(); });
             },
             1s);
}

ConnectionFactory CheckStarts::Wrap(ConnectionFactory inner) {
  return [this, inner = std::move(inner)] {
    starts_.push_back(Clock::now());
    return inner();
  };
}

std::size_t CheckStarts::Count() const {
  return starts_.size();
}

Clock::time_point CheckStarts::At(std::size_t index) const {
  return starts_.at(index);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace tovik::guitest
