// The framework's message box on Qt: caption, text, one OK button, no icon, modal over its
// owner (which the neutral framework has disabled), in a nested loop of its own.
#include <QCloseEvent>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "shell/platform/qt/window_qt.h"

namespace tovik {

namespace qtlayer {

std::vector<MessageBoxWidget*>& OpenBoxes() {
  static std::vector<MessageBoxWidget*> boxes;
  return boxes;
}

}  // namespace qtlayer

MessageBoxWidget::MessageBoxWidget(QWidget* owner, const QString& caption, const QString& text)
    : QWidget(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      owner_(owner) {
  setWindowTitle(caption);
  setWindowIcon(QIcon());
  setWindowModality(owner != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 12);
  layout->setSpacing(14);
  label_ = new QLabel(text, this);
  label_->setTextFormat(Qt::PlainText);
  label_->setWordWrap(false);
  layout->addWidget(label_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setAutoDefault(false);
  ok->setDefault(true);
  ok->setMinimumWidth(75);
  QObject::connect(ok, &QPushButton::clicked, this, [this] { Finish(); });
  buttons->addWidget(ok);
  buttons->addStretch(1);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  ok->setFocus(Qt::OtherFocusReason);
}

QString MessageBoxWidget::Text() const {
  return label_->text();
}

void MessageBoxWidget::Finish() {
  if (finished_) return;
  finished_ = true;
  hide();
  if (loop_ != nullptr) loop_->exit(0);
}

void MessageBoxWidget::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Escape || key == Qt::Key_Return || key == Qt::Key_Enter ||
      (key == Qt::Key_F4 && (event->modifiers() & Qt::AltModifier))) {
    Finish();
    return;
  }
  QWidget::keyPressEvent(event);
}

void MessageBoxWidget::closeEvent(QCloseEvent* event) {
  event->ignore();
  // As for the dialogs: nothing is handled while a check waits on the network.
  if (qtlayer::InNetworkWait()) {
    qtlayer::PostToLoop(this, [this] { Finish(); });
    return;
  }
  Finish();
}

namespace backend {

void RunMessageBox(CWnd* owner, std::string_view text, std::string_view caption) {
  QWidget* ownerWidget = owner != nullptr ? owner->impl()->widget.data() : nullptr;
  QPointer<MessageBoxWidget> box = new MessageBoxWidget(ownerWidget, ToQ(caption), ToQ(text));
  qtlayer::OpenBoxes().push_back(box.data());
  box->adjustSize();
  qtlayer::PlaceWindow(box, ownerWidget);
  box->show();
  qtlayer::RaiseAndActivate(box);
  QEventLoop loop;
  box->SetLoop(&loop);
  if (!box->Finished()) loop.exec();
  auto& boxes = qtlayer::OpenBoxes();
  boxes.erase(std::remove(boxes.begin(), boxes.end(), box.data()), boxes.end());
  delete box.data();
}

}  // namespace backend
}  // namespace tovik
