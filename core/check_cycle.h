// What the main window does on every tick of its check timer: re-arm the timer, run one mailbox
// check, let its verdict reach the picture, then react to the outcome.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/connection.h"
#include "core/mailbox_check.h"
#include "core/settings.h"

namespace tovik {

// What the cycle needs of the window that owns the check timer.
class CheckCycleHost {
 public:
  // Arms the check timer with periodMs; an armed timer is replaced and counts afresh.
  virtual void ArmCheckTimer(std::uint32_t periodMs) = 0;
  virtual void StopCheckTimer() = 0;
  // The verdict of a check whose STAT reply carried one (the picture, the bark).
  virtual void ShowVerdict(bool mailFound) = 0;
  // The error message box with the outcome's text; returns when the user has closed it.
  virtual void ShowCheckMessage(std::string_view text) = 0;
  // A settings dialog run modally; returns when it has closed.
  virtual void RunSettingsDialog() = 0;

 protected:
  ~CheckCycleHost() = default;
};

enum class ReactionClass {
  quiet,                 // nothing shown
  reportOnly,            // a box; the timer keeps running behind it
  reportAndReconfigure,  // timer stopped, a box, the settings dialog, timer armed again
};

ReactionClass ReactionOf(CheckOutcome outcome);

// The shortest and the longest period the check timer is armed with. An interval below a minute
// (zero or negative minutes, an empty or non-numeric minutes text) would run checks back to back
// and pile up boxes, so it is raised to the floor.
inline constexpr std::uint32_t kMinCheckPeriodMs = 60000;
inline constexpr std::uint32_t kMaxCheckPeriodMs = 2147483647;
// Boxes of failing checks can stack behind each other while the timer runs; more than this many
// open at once are not shown (their checks still run and still reach the picture).
inline constexpr int kMaxOpenCheckMessages = 5;

// The period the check timer gets for an interval, within the floor and kMaxCheckPeriodMs.
std::uint32_t CheckPeriodMs(std::int32_t intervalMs);

// The floor CheckPeriodMs holds an interval to: kMinCheckPeriodMs (check_period_floor.cpp, a
// file of its own so that tests can link one of theirs in its place, tests/support/seams.h).
std::uint32_t CheckPeriodFloorMs();

class CheckCycle {
 public:
  // factory: how each tick's MailboxCheck connects; empty means the default factory at the time
  // of the tick (the socket layer installs it at start-up).
  explicit CheckCycle(CheckCycleHost& host, const Settings& settings = theSettings,
                      ConnectionFactory factory = {});

  // One tick. Returns the check's outcome. The tick's MailboxCheck is released (its connection
  // closed, nothing more sent) as soon as the check has its outcome, before any box or dialog.
  // A ConnectionError from the check passes through unchanged; the timer then keeps the period
  // armed at the tick's start.
  CheckOutcome OnCheckTick();

  // How many of this cycle's message boxes are open now (nested ticks), those shown through
  // ShowWithinCap included.
  int OpenMessages() const { return openMessages_; }

  // Runs show, a box that a tick's work opens outside the cycle (the framework's box for a
  // connection error), counted toward kMaxOpenCheckMessages like the cycle's own. Beyond the cap
  // show is not run. Whether it ran.
  template <class Show>
  bool ShowWithinCap(Show&& show) {
    if (openMessages_ >= kMaxOpenCheckMessages) return false;
    ++openMessages_;
    struct Closed {
      int& count;
      ~Closed() { --count; }
    } closed{openMessages_};
    show();
    return true;
  }

 private:
  void ShowOutcome(CheckOutcome outcome);

  CheckCycleHost& host_;
  const Settings& settings_;
  ConnectionFactory factory_;
  int openMessages_ = 0;
};

}  // namespace tovik
