// Window timers and the network wait's window side on Win32.
//
// Ticks are the platform's WM_TIMER messages: a timer keeps at most one tick waiting, and any
// loop that dispatches messages delivers it, the platform's message box and menu loops too. A
// network wait keeps the windows painted and takes nothing else from the queue, so a tick that
// falls due meanwhile waits there (one, however many periods pass) and arrives when a loop runs
// again; input, close requests and posted calls wait the same way.
#include <algorithm>

#include "shell/platform/win32/window_win32.h"

namespace tovik {

namespace {

// The platform's bounds on a window timer's period.
constexpr std::uint32_t kMinTimerPeriodMs = USER_TIMER_MINIMUM;
constexpr std::uint32_t kMaxTimerPeriodMs = USER_TIMER_MAXIMUM;
// Messages handled per turn of a network wait: painting only, so a few are plenty.
constexpr int kMaxMessagesPerPump = 64;

int g_waitDepth = 0;

}  // namespace

void CWnd::SetTimer(unsigned id, std::uint32_t periodMs) {
  // A period below the platform's least one gets that one, as zero does.
  const std::uint32_t period = std::clamp(periodMs, kMinTimerPeriodMs, kMaxTimerPeriodMs);
  impl_->timers[id] = period;
  if (impl_->hwnd != nullptr) ::SetTimer(impl_->hwnd, id, period, nullptr);
}

void CWnd::KillTimer(unsigned id) {
  impl_->timers.erase(id);
  if (impl_->hwnd != nullptr) ::KillTimer(impl_->hwnd, id);
}

namespace win32layer {

void StartTimers(CWnd& window) {
  CWnd::Impl& d = *window.impl();
  for (const auto& [id, period] : d.timers) ::SetTimer(d.hwnd, id, period, nullptr);
}

bool InNetworkWait() {
  return g_waitDepth > 0;
}

void BeginNetworkWait() {
  ++g_waitDepth;
}

void PumpNetworkWait() {
  MSG msg;
  for (int i = 0; i < kMaxMessagesPerPump; ++i) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | PM_QS_PAINT | PM_QS_SENDMESSAGE)) break;
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    DispatchMessageW(&msg);
  }
}

void EndNetworkWait() {
  if (g_waitDepth > 0) --g_waitDepth;
}

}  // namespace win32layer
}  // namespace tovik
