#include "core/check_cycle.h"

#include <algorithm>
#include <utility>

namespace tovik {

ReactionClass ReactionOf(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::completed:
    case CheckOutcome::socketFailed:
    // Refused for now: nothing to tell the user, nothing to change; the next tick tries again.
    case CheckOutcome::temporarilyRefused:
      return ReactionClass::quiet;
    case CheckOutcome::noGreeting:
    case CheckOutcome::noUserReply:
    case CheckOutcome::noPassReply:
    case CheckOutcome::noStatReply:
    case CheckOutcome::noQuitReply:
      return ReactionClass::reportOnly;
    case CheckOutcome::connectFailed:
    case CheckOutcome::greetingRejected:
    case CheckOutcome::userRejected:
    case CheckOutcome::passRejected:
    case CheckOutcome::statRejected:
    case CheckOutcome::tlsFailed:
    case CheckOutcome::certificateUntrusted:
    case CheckOutcome::certificateExpired:
    case CheckOutcome::certificateWrongName:
    case CheckOutcome::stlsRefused:
    case CheckOutcome::loginDisabled:
      return ReactionClass::reportAndReconfigure;
  }
  // Not a named outcome: say so rather than keep quiet about it.
  return ReactionClass::reportOnly;
}

std::uint32_t CheckPeriodMs(std::int32_t intervalMs) {
  const std::int64_t wanted = intervalMs;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      wanted, std::min(CheckPeriodFloorMs(), kMaxCheckPeriodMs), kMaxCheckPeriodMs));
}

CheckCycle::CheckCycle(CheckCycleHost& host, const Settings& settings, ConnectionFactory factory)
    : host_(host), settings_(settings), factory_(std::move(factory)) {}

CheckOutcome CheckCycle::OnCheckTick() {
  // Counted from the tick's start, however long the check and its boxes take.
  host_.ArmCheckTimer(CheckPeriodMs(settings_.intervalMs));

  // The check is released, and its connection closed, before any box or dialog opens: the
  // server's session is not held for as long as the user takes to read them.
  const CheckOutcome outcome = [this] {
    MailboxCheck check(factory_ ? factory_ : DefaultConnectionFactory());
    return RunMailboxCheck(check, settings_,
                           [this](bool mailFound) { host_.ShowVerdict(mailFound); });
  }();

  switch (ReactionOf(outcome)) {
    case ReactionClass::quiet:
      break;
    case ReactionClass::reportOnly:
      ShowOutcome(outcome);
      break;
    case ReactionClass::reportAndReconfigure:
      host_.StopCheckTimer();
      ShowOutcome(outcome);
      host_.RunSettingsDialog();
      // The interval may just have been saved in the dialog.
      host_.ArmCheckTimer(CheckPeriodMs(settings_.intervalMs));
      break;
  }
  return outcome;
}

// A box counts as open for as long as it is on screen, also when the host throws out of it.
void CheckCycle::ShowOutcome(CheckOutcome outcome) {
  ShowWithinCap([&] { host_.ShowCheckMessage(OutcomeText(outcome)); });
}

}  // namespace tovik
