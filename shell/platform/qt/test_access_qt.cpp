// Test access to the Qt backend's windows: synthesised input and what the widgets show.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <cstdlib>

#include "shell/platform/qt/window_qt.h"
#include "shell/platform/test_access.h"

namespace tovik::test {

namespace {

constexpr int kPollMs = 5;

QWidget* WidgetOf(const CWnd* window) {
  return window != nullptr ? window->impl()->widget.data() : nullptr;
}

std::string FromQ(const QString& text) {
  return text.toUtf8().toStdString();
}

Qt::MouseButton ToQt(MouseButton button) {
  switch (button) {
    case MouseButton::right:
      return Qt::RightButton;
    case MouseButton::middle:
      return Qt::MiddleButton;
    case MouseButton::left:
      break;
  }
  return Qt::LeftButton;
}

Qt::KeyboardModifiers ToQt(unsigned modifiers) {
  Qt::KeyboardModifiers mods;
  if (modifiers & kAlt) mods |= Qt::AltModifier;
  if (modifiers & kShift) mods |= Qt::ShiftModifier;
  if (modifiers & kControl) mods |= Qt::ControlModifier;
  return mods;
}

int ToQt(Key key) {
  switch (key) {
    case Key::enter:
      return Qt::Key_Return;
    case Key::escape:
      return Qt::Key_Escape;
    case Key::space:
      return Qt::Key_Space;
    case Key::tab:
      return Qt::Key_Tab;
    case Key::f1:
      return Qt::Key_F1;
    case Key::f4:
      return Qt::Key_F4;
    case Key::f10:
      return Qt::Key_F10;
    case Key::menu:
      return Qt::Key_Menu;
  }
  return 0;
}

QString KeyText(Key key) {
  switch (key) {
    case Key::enter:
      return QStringLiteral("\r");
    case Key::escape:
      return QString(QChar(0x1b));
    case Key::space:
      return QStringLiteral(" ");
    case Key::tab:
      return QStringLiteral("\t");
    default:
      return {};
  }
}

// The widget a press at point of window would reach, and the point in its coordinates.
std::pair<QWidget*, QPoint> Target(CWnd* window, Point point) {
  QWidget* widget = WidgetOf(window);
  if (widget == nullptr) return {nullptr, {}};
  QWidget* top = widget->window();
  const QPoint inTop = widget->mapTo(top, QPoint(point.x, point.y));
  QWidget* receiver = top->childAt(inTop);
  if (receiver == nullptr) receiver = top;
  return {receiver, receiver->mapFrom(top, inTop)};
}

void SendMouse(QWidget* receiver, QEvent::Type type, const QPoint& at, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  QMouseEvent event(type, QPointF(at), QPointF(receiver->mapToGlobal(at)), button, buttons,
                    Qt::NoModifier);
  QApplication::sendEvent(receiver, &event);
}

}  // namespace

void PrepareTestDisplay() {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

void StartFramework() {
  qtlayer::StartFramework();
}

bool RunUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() >= timeout.count()) return condition();
    QCoreApplication::processEvents(QEventLoop::AllEvents, kPollMs);
    QCoreApplication::sendPostedEvents();
    QThread::msleep(1);
  }
  return true;
}

void RunFor(std::chrono::milliseconds duration) {
  RunUntil([] { return false; }, duration);
}

void After(std::chrono::milliseconds delay, std::function<void()> action) {
  qtlayer::StartFramework();
  QTimer::singleShot(static_cast<int>(delay.count()), qApp, std::move(action));
}

void When(std::function<bool()> condition, std::function<void()> action,
          std::chrono::milliseconds timeout, std::function<void()> onTimeout) {
  qtlayer::StartFramework();
  auto* timer = new QTimer(qApp);
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  QObject::connect(timer, &QTimer::timeout, timer,
                   [timer, clock, condition = std::move(condition), action = std::move(action),
                    onTimeout = std::move(onTimeout), limit = timeout.count()] {
                     if (condition()) {
                       timer->stop();
                       timer->deleteLater();
                       action();
                     } else if (clock->elapsed() >= limit) {
                       timer->stop();
                       timer->deleteLater();
                       if (onTimeout) onTimeout();
                     }
                   });
  timer->start(kPollMs);
}

std::vector<MessageBoxInfo> OpenMessageBoxes() {
  std::vector<MessageBoxInfo> infos;
  for (MessageBoxWidget* box : qtlayer::OpenBoxes()) {
    MessageBoxInfo info;
    info.caption = FromQ(box->Caption());
    info.text = FromQ(box->Text());
    for (QPushButton* button : box->findChildren<QPushButton*>()) {
      info.buttons.push_back(FromQ(button->text()));
    }
    for (QLabel* label : box->findChildren<QLabel*>()) {
      if (!label->pixmap().isNull()) info.hasIcon = true;
    }
    info.hasWindowIcon = !box->windowIcon().isNull();
    info.visible = box->isVisible();
    if (DialogWidget* owner = qtlayer::DialogWidgetOf(box->Owner())) info.owner = owner->Window();
    infos.push_back(std::move(info));
  }
  return infos;
}

bool PressMessageBoxOk() {
  auto& boxes = qtlayer::OpenBoxes();
  if (boxes.empty()) return false;
  QPushButton* ok = boxes.back()->findChild<QPushButton*>();
  if (ok == nullptr) return false;
  ok->click();
  return true;
}

bool PressKeyOnTopMessageBox(Key key) {
  auto& boxes = qtlayer::OpenBoxes();
  if (boxes.empty()) return false;
  QWidget* box = boxes.back();
  QWidget* receiver = box->focusWidget() != nullptr ? box->focusWidget() : box;
  QPointer<QWidget> alive = receiver;
  QKeyEvent press(QEvent::KeyPress, ToQt(key), Qt::NoModifier, KeyText(key));
  QApplication::sendEvent(receiver, &press);
  if (alive) {
    QKeyEvent release(QEvent::KeyRelease, ToQt(key), Qt::NoModifier, KeyText(key));
    QApplication::sendEvent(receiver, &release);
  }
  return true;
}

std::vector<CDialog*> OpenDialogs() {
  return qtlayer::ModalStack();
}

bool Click(CWnd* window, Point point, MouseButton button) {
  auto [receiver, at] = Target(window, point);
  if (receiver == nullptr) return false;
  const Qt::MouseButton qtButton = ToQt(button);
  SendMouse(receiver, QEvent::MouseButtonPress, at, qtButton, qtButton);
  QPointer<QWidget> alive = receiver;
  if (alive) SendMouse(receiver, QEvent::MouseButtonRelease, at, qtButton, Qt::NoButton);
  return true;
}

bool DoubleClick(CWnd* window, Point point, MouseButton button) {
  auto [receiver, at] = Target(window, point);
  if (receiver == nullptr) return false;
  const Qt::MouseButton qtButton = ToQt(button);
  QPointer<QWidget> alive = receiver;
  SendMouse(receiver, QEvent::MouseButtonPress, at, qtButton, qtButton);
  if (alive) SendMouse(receiver, QEvent::MouseButtonRelease, at, qtButton, Qt::NoButton);
  if (alive) SendMouse(receiver, QEvent::MouseButtonDblClick, at, qtButton, qtButton);
  if (alive) SendMouse(receiver, QEvent::MouseButtonRelease, at, qtButton, Qt::NoButton);
  return true;
}

bool PressKey(CWnd* window, Key key, unsigned modifiers) {
  QWidget* widget = WidgetOf(window);
  if (widget == nullptr) return false;
  QWidget* top = widget->window();
  QWidget* receiver = top->focusWidget() != nullptr ? top->focusWidget() : top;
  if (window->impl()->role == WindowRole::control) receiver = widget;
  QPointer<QWidget> alive = receiver;
  QKeyEvent press(QEvent::KeyPress, ToQt(key), ToQt(modifiers), KeyText(key));
  QApplication::sendEvent(receiver, &press);
  if (alive) {
    QKeyEvent release(QEvent::KeyRelease, ToQt(key), ToQt(modifiers), KeyText(key));
    QApplication::sendEvent(receiver, &release);
  }
  return true;
}

bool TypeText(CWnd* edit, std::string_view text) {
  auto* line = qobject_cast<QLineEdit*>(WidgetOf(edit));
  if (line == nullptr) return false;
  QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier,
                  QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  QApplication::sendEvent(line, &press);
  return true;
}

bool ClickControl(CWnd* control) {
  QWidget* widget = WidgetOf(control);
  if (widget == nullptr) return false;
  return Click(control, {widget->width() / 2, widget->height() / 2});
}

bool RequestClose(CWnd* window) {
  QWidget* widget = WidgetOf(window);
  if (widget == nullptr) return false;
  QCloseEvent event;
  QApplication::sendEvent(widget->window(), &event);
  return true;
}

Rect ScreenRect(const CWnd* window) {
  QWidget* widget = WidgetOf(window);
  if (widget == nullptr) return {};
  const QPoint at = widget->mapToGlobal(QPoint(0, 0));
  return {at.x(), at.y(), at.x() + widget->width(), at.y() + widget->height()};
}

Rect FrameRect(const CWnd* window) {
  QWidget* widget = WidgetOf(window);
  if (widget == nullptr) return {};
  const QRect r = widget->window()->frameGeometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

Rect ControlRect(const CWnd* control) {
  QWidget* widget = WidgetOf(control);
  if (widget == nullptr) return {};
  const QRect r = widget->geometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

Rect AvailableScreenRect(const CWnd* window) {
  QWidget* widget = WidgetOf(window);
  QScreen* screen = widget != nullptr ? widget->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QRect r = screen->availableGeometry();
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

std::string FontFamily(const CWnd* window) {
  QWidget* widget = WidgetOf(window);
  if (widget == nullptr) return {};
  return FromQ(QFontInfo(widget->font()).family());
}

std::string DisplayedText(const CWnd* control) {
  QWidget* widget = WidgetOf(control);
  if (auto* line = qobject_cast<QLineEdit*>(widget)) return FromQ(line->displayText());
  if (auto* label = qobject_cast<QLabel*>(widget)) return FromQ(label->text());
  if (auto* button = qobject_cast<QAbstractButton*>(widget)) return FromQ(button->text());
  return {};
}

bool IsMasked(const CWnd* edit) {
  auto* line = qobject_cast<QLineEdit*>(WidgetOf(edit));
  return line != nullptr && line->echoMode() == QLineEdit::Password;
}

bool HasFocus(const CWnd* control) {
  QWidget* widget = WidgetOf(control);
  return widget != nullptr && widget->window()->focusWidget() == widget;
}

bool HasCloseButton(const CWnd* window) {
  QWidget* widget = WidgetOf(window);
  return widget != nullptr && (widget->windowFlags() & Qt::WindowCloseButtonHint);
}

const CWnd* OwnerOf(const CWnd* window) {
  return window != nullptr ? window->impl()->owner : nullptr;
}

std::optional<unsigned> PaintedPixel(const CWnd* window, Point point) {
  QWidget* widget = WidgetOf(window);
  if (widget == nullptr) return std::nullopt;
  const QImage image = widget->grab().toImage();
  const qreal ratio = image.devicePixelRatio();
  const QPoint at(static_cast<int>(point.x * ratio), static_cast<int>(point.y * ratio));
  if (!image.valid(at)) return std::nullopt;
  return static_cast<unsigned>(image.pixel(at)) & 0xFFFFFFu;
}

bool SaveWindowPicture(const CWnd* window, const std::string& path) {
  QWidget* widget = WidgetOf(window);
  return widget != nullptr && widget->grab().save(QString::fromStdString(path), "PNG");
}

bool IsSystemMenuOpen(const CWnd* window) {
  const SystemMenu* menu = window != nullptr ? window->impl()->systemMenu.get() : nullptr;
  return menu != nullptr && menu->IsOpen();
}

bool ChooseSystemMenuEntry(CWnd* window, unsigned command) {
  auto* menu = static_cast<SystemMenu*>(window != nullptr ? window->GetSystemMenu(false) : nullptr);
  return menu != nullptr && menu->Choose(command);
}

void CloseSystemMenu(CWnd* window) {
  if (SystemMenu* menu = window != nullptr ? window->impl()->systemMenu.get() : nullptr) {
    menu->Close();
  }
}

bool IsTimerArmed(const CWnd* window, unsigned id) {
  if (window == nullptr) return false;
  const auto& timers = window->impl()->timers;
  const auto found = timers.find(id);
  return found != timers.end() && found->second->IsActive();
}

std::optional<int> TimerPeriodMs(const CWnd* window, unsigned id) {
  if (!IsTimerArmed(window, id)) return std::nullopt;
  return window->impl()->timers.at(id)->PeriodMs();
}

bool InNetworkWait() {
  return qtlayer::InNetworkWait();
}

NetworkWaitHooks LayerNetworkWaitHooks() {
  return {qtlayer::BeginNetworkWait, qtlayer::PumpNetworkWait, qtlayer::EndNetworkWait};
}

FontMeasure MeasureFont(std::string_view family, int pointSize) {
  qtlayer::StartFramework();
  const QFontMetrics metrics(QFont(ToQ(family), pointSize));
  return {metrics.horizontalAdvance(
              QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")),
          metrics.height()};
}

std::vector<ShownControl> ShownControls(const CWnd* window) {
  std::vector<ShownControl> shown;
  if (window == nullptr) return shown;
  for (const auto& control : window->impl()->controls) {
    const CWnd::Impl* c = control->impl();
    ShownControl info;
    info.kind = c->kind;
    QWidget* widget = c->widget.data();
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      info.showsPicture = !label->pixmap().isNull();
      info.text = FromQ(label->text());
    } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
      info.text = FromQ(button->text());
      info.isDefault = button->isDefault();
    } else if (auto* box = qobject_cast<QAbstractButton*>(widget)) {
      info.text = FromQ(box->text());
    } else if (auto* line = qobject_cast<QLineEdit*>(widget)) {
      info.text = FromQ(line->displayText());
    } else if (widget != nullptr) {
      info.showsPicture = c->bitmap != nullptr;  // the picture control
    }
    shown.push_back(std::move(info));
  }
  return shown;
}

}  // namespace tovik::test
