#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "shell/platform/network_change.h"

namespace tovik {

namespace {

using Clock = std::chrono::steady_clock;

// A burst that never falls quiet is still told at least this often.
constexpr auto kLongestBurst = std::chrono::seconds(2);
// Each wait is bounded, so a lost stop signal cannot hold the thread for ever.
constexpr DWORD kWaitSliceMs = 1000;

class AddressChangeListener final : public NetworkChangeListener {
 public:
  // Takes both events.
  AddressChangeListener(HANDLE changed, HANDLE stop, std::function<void()> call)
      : stop_(stop), call_(std::move(call)) {
    overlapped_.hEvent = changed;
    thread_ = std::thread([this] { Listen(); });
  }
  ~AddressChangeListener() override {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(overlapped_.hEvent);
    CloseHandle(stop_);
  }

 private:
  // Asks to be told of the next change; false when the system will not tell.
  bool Arm() {
    HANDLE unused = nullptr;
    const DWORD asked = NotifyAddrChange(&unused, &overlapped_);
    return asked == ERROR_IO_PENDING;
  }

  void Listen() {
    if (!Arm()) return;
    bool pending = false;  // a burst has begun and is not told yet
    Clock::time_point first, last;
    for (;;) {
      DWORD timeout = kWaitSliceMs;
      if (pending) {
        const auto due = std::min(last + kNetworkChangeQuiet, first + kLongestBurst);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
        if (left.count() <= 0) {
          pending = false;
          call_();
          continue;
        }
        timeout = static_cast<DWORD>(left.count());
      }
      const HANDLE events[] = {stop_, overlapped_.hEvent};
      const DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeout);
      if (woke == WAIT_OBJECT_0 + 1) {
        last = Clock::now();
        if (!pending) first = last;
        pending = true;
        if (!Arm()) break;
      } else if (woke != WAIT_TIMEOUT) {
        break;
      }
    }
    // The request still pending is cancelled and its end awaited (bounded), so the system
    // writes nothing into overlapped_ once it is gone.
    if (CancelIPChangeNotify(&overlapped_)) {
      WaitForSingleObject(overlapped_.hEvent, kWaitSliceMs);
    }
  }

  HANDLE stop_;
  std::function<void()> call_;
  OVERLAPPED overlapped_{};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkChangeListener> ListenForNetworkChanges(std::function<void()> changed) {
  HANDLE change = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (change == nullptr || stop == nullptr) {
    if (change != nullptr) CloseHandle(change);
    if (stop != nullptr) CloseHandle(stop);
    return nullptr;
  }
  return std::make_unique<AddressChangeListener>(change, stop, std::move(changed));
}

}  // namespace tovik
