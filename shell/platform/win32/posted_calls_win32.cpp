// Posted calls on Win32: a message-only window of the window thread; each call travels as a
// message, which every loop of the thread dispatches.
#include <functional>
#include <memory>
#include <utility>

#include "shell/platform/posted_calls.h"
#include "shell/platform/win32/win32_api.h"

namespace tovik {

namespace {

constexpr UINT kPostedCall = WM_APP + 0x71;
constexpr wchar_t kClassName[] = L"TovikPostedCalls";

LRESULT CALLBACK PostedCallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kPostedCall) return DefWindowProcW(hwnd, message, wParam, lParam);
  std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(lParam));
  if (call && *call) (*call)();
  return 0;
}

}  // namespace

struct PostedCalls::Impl {
  HWND hwnd = nullptr;
};

PostedCalls::PostedCalls() : impl_(std::make_unique<Impl>()) {
  static const ATOM registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PostedCallProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc);
  }();
  (void)registered;
  impl_->hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
}

PostedCalls::~PostedCalls() {
  if (impl_->hwnd == nullptr) return;
  // The calls still queued are freed, not run.
  MSG msg;
  while (PeekMessageW(&msg, impl_->hwnd, kPostedCall, kPostedCall, PM_REMOVE)) {
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  }
  DestroyWindow(impl_->hwnd);
}

void PostedCalls::Post(std::function<void()> call) {
  auto* held = new std::function<void()>(std::move(call));
  if (impl_->hwnd == nullptr ||
      !PostMessageW(impl_->hwnd, kPostedCall, 0, reinterpret_cast<LPARAM>(held))) {
    delete held;
  }
}

}  // namespace tovik
