// Painting on Win32: the paint message through the message map, CPaintDC, the system metrics.
#include "shell/platform/win32/window_win32.h"

namespace tovik {

namespace win32layer {

bool Paint(CWnd& window) {
  CWnd::Impl& d = *window.impl();
  d.inPaint = true;
  d.painted = false;
  Message message{Msg::Paint};
  window.Dispatch(message);
  d.inPaint = false;
  // Passed on (or not painted at all): the dialog's own painting validates the window.
  return d.painted;
}

}  // namespace win32layer

struct CPaintDC::Impl {
  CWnd* window = nullptr;
  PAINTSTRUCT paint{};
  HDC dc = nullptr;
};

CPaintDC::CPaintDC(CWnd* window) : impl_(std::make_unique<Impl>()) {
  impl_->window = window;
  CWnd::Impl* w = window != nullptr ? window->impl() : nullptr;
  // Painting happens only while the window is being painted, as on a paint message.
  if (w != nullptr && w->inPaint && w->paintDc == nullptr && w->hwnd != nullptr) {
    impl_->dc = BeginPaint(w->hwnd, &impl_->paint);
    w->paintDc = impl_->dc;
    w->painted = true;
  }
}

CPaintDC::~CPaintDC() {
  if (impl_->dc != nullptr) {
    CWnd::Impl* w = impl_->window->impl();
    EndPaint(w->hwnd, &impl_->paint);
    w->paintDc = nullptr;
  }
}

void CPaintDC::DrawIcon(int x, int y, Icon* icon) {
  if (impl_->dc == nullptr || icon == nullptr) return;
  ::DrawIcon(impl_->dc, x, y, IconHandle(icon));
}

void CPaintDC::EraseIconBackground() {
  if (impl_->dc == nullptr) return;
  SendMessageW(impl_->window->impl()->hwnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(impl_->dc),
               0);
}

int GetSystemMetrics(int index) {
  return ::GetSystemMetrics(index);
}

}  // namespace tovik
