// What the window tests share: a working directory of their own, a user key of their own, the
// toolkit, and a way to run steps from inside the program's (nested) message loops.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/connection.h"

namespace tovik::guitest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class GuiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes "./tovik.ini" with these lines, each ended by CR LF.
  void WriteSettingsFile(const std::vector<std::string>& lines);
  // The lines of "./tovik.ini" without their line ends; empty when there is none.
  std::vector<std::string> SettingsFileLines() const;
  std::string SettingsFileBytes() const;

  std::filesystem::path dir;

 private:
  std::filesystem::path oldDir_;
};

// Steps run in order from inside whatever loop runs: each waits (bounded) for its condition,
// then its action runs. An action may open a modal window; the next step is already waiting
// then. A step that times out fails the test and closes every window, so DoModal returns.
class Steps {
 public:
  using Condition = std::function<bool()>;
  using Action = std::function<void()>;

  Steps() : state_(std::make_shared<State>()) {}
  // Steps still waiting when the test ends do nothing more.
  ~Steps() { state_->over = true; }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  Steps& Then(std::string what, Condition until, Action action = {},
              std::chrono::milliseconds bound = 15s);
  // Holds for duration, failing as soon as invariant breaks.
  Steps& Hold(std::string what, std::chrono::milliseconds duration, Condition invariant);
  // Closes every box and dialog, the main window last.
  Steps& CloseEverything();
  void Start();

 private:
  struct Step {
    std::string what;
    Condition until;
    Action action;
    std::chrono::milliseconds bound;
    Condition invariant;  // Hold only
  };
  struct State {
    std::vector<Step> steps;
    bool over = false;
  };
  static void Arm(const std::shared_ptr<State>& state, std::size_t index);
  std::shared_ptr<State> state_;
};

// Closes every box and dialog, top first, stopping the main window's check timer first, until
// none is left.
void CloseEverythingNow();

// Records when each check began (the check cycle makes its connection then).
class CheckStarts {
 public:
  ConnectionFactory Wrap(ConnectionFactory inner);
  std::size_t Count() const;
  Clock::time_point At(std::size_t index) const;

 private:
  std::vector<Clock::time_point> starts_;
};

double Seconds(Clock::duration d);

}  // namespace tovik::guitest
