// The IMAP watch: one connection kept open, told of new mail by IDLE; reconnects by itself and
// reports only a failure that lasts. Written against its surroundings (time, waiting, the window
// thread) and its connection, so that tests drive it with a fake clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/connection.h"
#include "core/imap_session.h"
#include "core/mailbox_check.h"
#include "core/server_address.h"
#include "core/settings.h"

namespace tovik {

// IDLE is ended and begun again at least this often (servers may drop an idler after 30 min).
inline constexpr std::chrono::minutes kIdleRenewal{24};
// A server silent this long in IDLE is asked (DONE, then IDLE again): with the reply bound of
// 30 s this finds a dead connection (a NAT that forgot it, a server gone without a word) within
// about two minutes. A server that says "still here" more often is not asked.
inline constexpr std::chrono::seconds kSilenceProbe{60};
// The first delay after a drop; each failed attempt doubles it, up to the check interval.
inline constexpr std::chrono::seconds kFirstRetryDelay{1};
// Waits are cut into slices of at most this, so a suspend shows within one slice.
inline constexpr std::chrono::seconds kWaitSlice{5};
// The wall clock running ahead of the monotonic one by more than this: the system slept.
inline constexpr std::chrono::seconds kClockJump{5};

// What the watch needs of its surroundings. Called on the watch's own thread.
class WatchEnvironment {
 public:
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Waits for duration, or less when the watch is stopped or woken (a network change); false
  // when the watch is to stop.
  virtual bool Sleep(std::chrono::milliseconds duration) = 0;
  // Whether a wake came since the last call (the system says the network changed).
  virtual bool TakeWake() = 0;
  virtual bool Stopping() = 0;
  // Hand the window thread a verdict, a failure to react to, or a connection error's text.
  virtual void PostVerdict(bool mailFound) = 0;
  virtual void PostFailure(CheckOutcome outcome) = 0;
  virtual void PostConnectionError(const std::string& what) = 0;

 protected:
  ~WatchEnvironment() = default;
};

// One connection of the watch, logged in with INBOX selected. Each call may throw
// ConnectionError (a reset), which the watch takes as a drop.
class WatchLink {
 public:
  virtual ~WatchLink() = default;
  // Connects, logs in, selects INBOX read-only and counts; completed or the failure's outcome.
  virtual CheckOutcome Open(std::optional<bool>& mailFound) = 0;
  virtual bool CanIdle() const = 0;
  virtual CheckOutcome StartIdle() = 0;
  virtual ImapSession::IdleEvent WaitInIdle() = 0;
  // changed: an EXISTS, EXPUNGE or FETCH came while the idle was ending.
  virtual CheckOutcome EndIdle(bool& changed) = 0;
  virtual CheckOutcome Count(std::optional<bool>& mailFound) = 0;
};
using WatchLinkFactory = std::function<std::unique_ptr<WatchLink>()>;

// The link over a real connection: ImapSession's steps, EXAMINE INBOX, SEARCH UNSEEN.
WatchLinkFactory ImapWatchLinks(ConnectionFactory connections, Settings settings);

class ImapWatch {
 public:
  // interval: the check interval (as the check timer's period); polling servers without IDLE
  // and the bound on the retry delay and on how long a failure may last unreported.
  ImapWatch(WatchEnvironment& environment, WatchLinkFactory links,
            std::chrono::milliseconds interval);

  // Watches until the environment says stop. Verdicts go out as they come; a failure goes out
  // once, when it is the first attempt's or has lasted an interval, and again only after a
  // success.
  void Run();

 private:
  enum class IdleEnd { stop, reconnectNow, dropped };
  IdleEnd Idle(WatchLink& link);
  // Sleeps duration in slices; false when stopping. Ends early (true) after a suspend or wake.
  bool SleepWatching(std::chrono::milliseconds duration);
  // A suspend or a wake since the last look.
  bool Interrupted();
  void Failed(std::optional<CheckOutcome> outcome, const std::string& error);
  void Healed();

  WatchEnvironment& env_;
  WatchLinkFactory links_;
  std::chrono::milliseconds interval_;
  std::chrono::milliseconds delay_{kFirstRetryDelay};
  std::optional<std::chrono::steady_clock::time_point> failingSince_;
  bool reported_ = false;
  bool hadVerdict_ = false;
  std::chrono::steady_clock::time_point lastSteady_;
  std::chrono::system_clock::time_point lastWall_;
};

}  // namespace tovik
