#include "core/imap_watch.h"

#include <algorithm>
#include <utility>

#include "core/check_cycle.h"
#include "core/secret.h"

namespace tovik {

namespace {

class SessionLink final : public WatchLink {
 public:
  SessionLink(ConnectionFactory connections, std::shared_ptr<const Settings> settings)
      : connections_(std::move(connections)), settings_(std::move(settings)) {}

  ~SessionLink() override {
    // No LOGOUT: its reply could hold the end of the watch for a whole reply bound.
    session_.reset();
    if (connection_) connection_->Close();
  }

  CheckOutcome Open(std::optional<bool>& mailFound) override {
    if (connections_) connection_ = connections_();
    if (!connection_ || !connection_->Create()) return CheckOutcome::socketFailed;
    const std::optional<ServerAddress> address = ParseServerAddress(settings_->server);
    if (!address || address->protocol != MailProtocol::imap) return CheckOutcome::connectFailed;
    if (!connection_->Connect(address->host, address->port)) return CheckOutcome::connectFailed;
    session_ = std::make_unique<ImapSession>(*connection_);
    for (const auto step : {&SessionLink::Login, &SessionLink::Select}) {
      if (const CheckOutcome outcome = (this->*step)(*address);
          outcome != CheckOutcome::completed) {
        return outcome;
      }
    }
    return session_->SearchUnseen(mailFound);
  }

  bool CanIdle() const override { return session_ && session_->Offers("IDLE"); }
  CheckOutcome StartIdle() override { return session_->StartIdle(); }
  ImapSession::IdleEvent WaitInIdle() override { return session_->WaitInIdle(); }
  CheckOutcome EndIdle(bool& changed) override { return session_->EndIdle(changed); }
  CheckOutcome Count(std::optional<bool>& mailFound) override {
    return session_->SearchUnseen(mailFound);
  }

 private:
  CheckOutcome Login(const ServerAddress& address) { return session_->Open(address, *settings_); }
  CheckOutcome Select(const ServerAddress&) {
    // The capabilities may grow with the login (IDLE is often named only then).
    if (const CheckOutcome asked = session_->RefreshCapabilities();
        asked != CheckOutcome::completed) {
      return asked;
    }
    return session_->Examine();
  }

  ConnectionFactory connections_;
  std::shared_ptr<const Settings> settings_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<ImapSession> session_;
};

// The watch's own copy of the settings, its password wiped when the last link lets go of it.
struct WipedSettings : Settings {
  explicit WipedSettings(Settings settings) : Settings(std::move(settings)) {}
  ~WipedSettings() { WipeText(password); }
};

}  // namespace

WatchLinkFactory ImapWatchLinks(ConnectionFactory connections, Settings settings) {
  auto shared = std::make_shared<const WipedSettings>(std::move(settings));
  return [connections = std::move(connections), shared]() -> std::unique_ptr<WatchLink> {
    return std::make_unique<SessionLink>(connections, shared);
  };
}

ImapWatch::ImapWatch(WatchEnvironment& environment, WatchLinkFactory links,
                     std::chrono::milliseconds interval)
    : env_(environment),
      links_(std::move(links)),
      interval_(std::max(interval, std::chrono::milliseconds(kFirstRetryDelay))) {}

bool ImapWatch::Interrupted() {
  const auto steady = env_.Now();
  const auto wall = env_.WallNow();
  const auto wallPassed = wall - lastWall_;
  const auto steadyPassed = steady - lastSteady_;
  lastSteady_ = steady;
  lastWall_ = wall;
  // The monotonic clock stands still while the system sleeps; the wall clock does not.
  const bool resumed =
      wallPassed - std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyPassed) >
      kClockJump;
  const bool woken = env_.TakeWake();
  return resumed || woken;
}

bool ImapWatch::SleepWatching(std::chrono::milliseconds duration) {
  const auto end = env_.Now() + duration;
  for (;;) {
    const auto now = env_.Now();
    if (now >= end) return true;
    const auto slice = std::min(std::chrono::ceil<std::chrono::milliseconds>(end - now),
                                std::chrono::milliseconds(kWaitSlice));
    if (!env_.Sleep(slice)) return false;
    if (Interrupted()) return true;
  }
}

void ImapWatch::Healed() {
  failingSince_.reset();
  reported_ = false;
  delay_ = kFirstRetryDelay;
}

void ImapWatch::Failed(std::optional<CheckOutcome> outcome, const std::string& error) {
  const auto now = env_.Now();
  if (!failingSince_) failingSince_ = now;
  if (reported_) return;
  if (outcome && ReactionOf(*outcome) == ReactionClass::quiet) return;
  // The first attempt reports at once, as a first check would; after that only what has not
  // healed within an interval.
  if (hadVerdict_ && now - *failingSince_ < interval_) return;
  reported_ = true;
  if (outcome) {
    env_.PostFailure(*outcome);
  } else {
    env_.PostConnectionError(error);
  }
}

ImapWatch::IdleEnd ImapWatch::Idle(WatchLink& link) {
  for (;;) {
    if (link.StartIdle() != CheckOutcome::completed) return IdleEnd::dropped;
    const auto began = env_.Now();
    auto heard = began;
    bool changed = false;
    for (;;) {
      if (env_.Stopping()) return IdleEnd::stop;
      const ImapSession::IdleEvent event = link.WaitInIdle();
      if (env_.Stopping()) return IdleEnd::stop;
      if (Interrupted()) return IdleEnd::reconnectNow;
      if (event == ImapSession::IdleEvent::ended) return IdleEnd::dropped;
      const auto now = env_.Now();
      if (event == ImapSession::IdleEvent::changed) {
        changed = true;
        break;
      }
      if (event == ImapSession::IdleEvent::heard) heard = now;
      if (now - heard >= kSilenceProbe || now - began >= kIdleRenewal) break;
    }
    if (link.EndIdle(changed) != CheckOutcome::completed) return IdleEnd::dropped;
    if (!changed) continue;
    std::optional<bool> mailFound;
    if (link.Count(mailFound) != CheckOutcome::completed) return IdleEnd::dropped;
    if (mailFound) env_.PostVerdict(*mailFound);
  }
}

void ImapWatch::Run() {
  lastSteady_ = env_.Now();
  lastWall_ = env_.WallNow();
  while (!env_.Stopping()) {
    bool dropped = false;
    try {
      std::unique_ptr<WatchLink> link = links_();
      std::optional<bool> mailFound;
      const CheckOutcome opened = link->Open(mailFound);
      if (opened != CheckOutcome::completed) {
        // A network change or a suspend in the middle is no failure: try again at once.
        if (Interrupted()) continue;
        Failed(opened, {});
      } else {
        Healed();
        hadVerdict_ = true;
        if (mailFound) env_.PostVerdict(*mailFound);
        if (!link->CanIdle()) {
          // Asked again at the interval, on a connection of its own each time.
          link.reset();
          if (!SleepWatching(interval_)) return;
          continue;
        }
        switch (Idle(*link)) {
          case IdleEnd::stop:
            return;
          case IdleEnd::reconnectNow:
            continue;
          case IdleEnd::dropped:
            dropped = true;
            break;
        }
      }
    } catch (const ConnectionError& error) {
      if (env_.Stopping()) return;
      // A network change closes the connection to make a fresh one at once.
      if (Interrupted()) continue;
      Failed(std::nullopt, error.what());
    }
    if (dropped && !failingSince_) failingSince_ = env_.Now();
    if (!SleepWatching(delay_)) return;
    delay_ = std::min(delay_ * 2, interval_);
  }
}

}  // namespace tovik
