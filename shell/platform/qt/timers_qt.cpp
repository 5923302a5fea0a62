// Window timers and network waits on Qt: ticks go out as queued calls, at most one waiting per
// timer; while a check waits on the network, ticks and posted calls are held back, the windows
// stay painted and no input is taken.
#include <QCoreApplication>
#include <algorithm>

#include "shell/platform/qt/window_qt.h"

namespace tovik {

namespace {

// The platform's bounds on a window timer's period.
constexpr std::uint32_t kMinTimerPeriodMs = 10;
constexpr std::uint32_t kMaxTimerPeriodMs = 0x7FFFFFFF;

std::vector<TimerSlot*> g_timerSlots;
int g_waitDepth = 0;
std::vector<std::pair<QPointer<QObject>, std::function<void()>>> g_deferred;

}  // namespace

namespace qtlayer {

void PostToLoop(QObject* context, std::function<void()> fn) {
  QObject* receiver = context != nullptr ? context : QCoreApplication::instance();
  if (receiver == nullptr) return;
  QMetaObject::invokeMethod(
      receiver,
      [guard = QPointer<QObject>(receiver), fn = std::move(fn)]() mutable {
        if (InNetworkWait()) {
          g_deferred.emplace_back(guard, std::move(fn));
          return;
        }
        fn();
      },
      Qt::QueuedConnection);
}

bool InNetworkWait() {
  return g_waitDepth > 0;
}

void BeginNetworkWait() {
  ++g_waitDepth;
}

void PumpNetworkWait() {
  if (QCoreApplication::instance() == nullptr) return;
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                  QEventLoop::ExcludeSocketNotifiers |
                                  QEventLoop::X11ExcludeTimers);
}

void EndNetworkWait() {
  if (g_waitDepth == 0) return;
  if (--g_waitDepth > 0) return;
  const std::vector<TimerSlot*> timerSlots = g_timerSlots;
  for (TimerSlot* slot : timerSlots) slot->ReleaseHeld();
  auto deferred = std::move(g_deferred);
  g_deferred.clear();
  for (auto& [context, fn] : deferred) {
    if (context) PostToLoop(context.data(), std::move(fn));
  }
}

}  // namespace qtlayer

// ---- timers ----

TimerSlot::TimerSlot(CWnd* window, unsigned id) : window_(window), id_(id) {
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { OnTimeout(); });
  g_timerSlots.push_back(this);
}

TimerSlot::~TimerSlot() {
  g_timerSlots.erase(std::remove(g_timerSlots.begin(), g_timerSlots.end(), this),
                     g_timerSlots.end());
}

void TimerSlot::Arm(std::uint32_t periodMs) {
  Stop();
  // A period below the platform's least one gets that one, as zero does.
  const std::uint32_t period = std::clamp(periodMs, kMinTimerPeriodMs, kMaxTimerPeriodMs);
  timer_.start(static_cast<int>(period));
}

void TimerSlot::Stop() {
  ++generation_;  // a tick of the former count that is still queued is dropped
  queued_ = false;
  held_ = false;
  timer_.stop();
}

void TimerSlot::OnTimeout() {
  if (queued_) return;  // the platform keeps at most one tick waiting
  if (qtlayer::InNetworkWait()) {
    held_ = true;
    return;
  }
  Post();
}

void TimerSlot::Post() {
  queued_ = true;
  QMetaObject::invokeMethod(
      this, [this, generation = generation_] { Deliver(generation); }, Qt::QueuedConnection);
}

void TimerSlot::ReleaseHeld() {
  if (!held_ || !timer_.isActive()) return;
  held_ = false;
  if (!queued_) Post();
}

void TimerSlot::Deliver(unsigned generation) {
  if (generation != generation_) return;
  queued_ = false;
  if (qtlayer::InNetworkWait()) {
    held_ = true;
    return;
  }
  Message message{Msg::Timer, id_};
  window_->Dispatch(message);  // may run nested loops; touch nothing of this afterwards
}

void CWnd::SetTimer(unsigned id, std::uint32_t periodMs) {
  qtlayer::StartFramework();
  auto& slot = impl_->timers[id];
  if (!slot) slot = std::make_unique<TimerSlot>(this, id);
  slot->Arm(periodMs);
}

void CWnd::KillTimer(unsigned id) {
  auto found = impl_->timers.find(id);
  // Stopped, not destroyed: its own delivery may be on the stack right now.
  if (found != impl_->timers.end()) found->second->Stop();
}

}  // namespace tovik
