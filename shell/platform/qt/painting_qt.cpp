// Painting on Qt: a window's paint message, the picture control, the minimised icon.
#include <QPainter>

#include "shell/platform/qt/window_qt.h"

namespace tovik {

void DialogWidget::paintEvent(QPaintEvent*) {
  CWnd::Impl* impl = window_->impl();
  impl->inPaint = true;
  Message message{Msg::Paint};
  window_->Dispatch(message);
  impl->inPaint = false;
}

void PictureWidget::SetImage(const QImage* image) {
  image_ = image != nullptr ? *image : QImage();
  update();
}

void PictureWidget::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), image_);
}

// ---- painting ----

struct CPaintDC::Impl {
  CWnd* window = nullptr;
  std::unique_ptr<QPainter> painter;
};

CPaintDC::CPaintDC(CWnd* window) : impl_(std::make_unique<Impl>()) {
  impl_->window = window;
  CWnd::Impl* w = window != nullptr ? window->impl() : nullptr;
  // Painting happens only while the window is being painted, as on a paint message.
  if (w != nullptr && w->inPaint && w->painter == nullptr && w->widget) {
    impl_->painter = std::make_unique<QPainter>(w->widget.data());
    w->painter = impl_->painter.get();
  }
}

CPaintDC::~CPaintDC() {
  if (impl_->painter) {
    impl_->painter->end();
    impl_->window->impl()->painter = nullptr;
  }
}

void CPaintDC::DrawIcon(int x, int y, Icon* icon) {
  if (!impl_->painter || icon == nullptr) return;
  impl_->painter->drawPixmap(x, y, IconOf(icon).pixmap(icon->Width(), icon->Height()));
}

void CPaintDC::EraseIconBackground() {
  if (!impl_->painter) return;
  QWidget* widget = impl_->window->impl()->widget;
  impl_->painter->fillRect(widget->rect(), widget->palette().window());
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    default:
      return 0;
  }
}

}  // namespace tovik
