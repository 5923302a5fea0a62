// The window framework on Qt 6: windows from dialog templates, message-map dispatch, modal
// runs, message boxes, window timers, the system menu and the application object.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>

#include "core/connection.h"
#include "shell/platform/qt/window_qt.h"
#include "shell/platform/sockets.h"

namespace tovik {

namespace {

// Key flags of mouse messages.
constexpr unsigned kMkLButton = 0x0001;
constexpr unsigned kMkRButton = 0x0002;
constexpr unsigned kMkShift = 0x0004;
constexpr unsigned kMkControl = 0x0008;
constexpr unsigned kMkMButton = 0x0010;

// The platform's bounds on a window timer's period.
constexpr std::uint32_t kMinTimerPeriodMs = 10;
constexpr std::uint32_t kMaxTimerPeriodMs = 0x7FFFFFFF;

constexpr std::size_t kMaxWindowTextBytes = 254;
constexpr std::size_t kMaxErrorDetailBytes = 200;

CWinApp* g_app = nullptr;
std::vector<CDialog*> g_modalStack;
std::vector<TimerSlot*> g_timerSlots;
int g_waitDepth = 0;
std::vector<std::pair<QPointer<QObject>, std::function<void()>>> g_deferred;

QString ToQ(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string FromQ(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// The first bytes of text, at most max, never ending inside a UTF-8 sequence.
std::string CapUtf8(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  return text;
}

// A static text without SS_NOPREFIX shows "&&" as "&" and drops a single "&".
QString StaticDisplayText(std::string_view text, std::uint32_t style) {
  QString shown = ToQ(text);
  if (style & SS_NOPREFIX) return shown;
  QString out;
  for (qsizetype i = 0; i < shown.size(); ++i) {
    if (shown[i] == u'&') {
      if (i + 1 < shown.size() && shown[i + 1] == u'&') {
        out += u'&';
        ++i;
      }
      continue;
    }
    out += shown[i];
  }
  return out;
}

std::string ExecutableStem() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return "tovik";
  return exe.stem().string();
}

CWnd* TopWindowOf(const CWnd* window) {
  if (window == nullptr) return nullptr;
  CWnd::Impl* impl = window->impl();
  if (impl->role == WindowRole::control) return impl->dialog;
  return const_cast<CWnd*>(window);
}

bool HasOpenWindow(const CWnd* window) {
  return window != nullptr && window->impl()->widget != nullptr;
}

// The owner of a box or dialog made for `window`: that window, else the main window, else none.
CWnd* ResolveOwner(const CWnd* window, const CWnd* self) {
  CWnd* owner = TopWindowOf(window);
  if (owner != nullptr && owner != self && HasOpenWindow(owner)) return owner;
  CWnd* main = AfxGetMainWnd();
  if (main != nullptr && main != self && HasOpenWindow(main)) return main;
  return nullptr;
}

void DisableWindow(CWnd* window) {
  if (window == nullptr) return;
  CWnd::Impl* impl = window->impl();
  ++impl->disableCount;
  // A disabled window takes no input, its system menu included.
  if (impl->systemMenu != nullptr && impl->systemMenu->IsOpen()) impl->systemMenu->Close();
}

void EnableWindow(CWnd* window) {
  if (window == nullptr) return;
  CWnd::Impl* impl = window->impl();
  if (impl->disableCount > 0) --impl->disableCount;
  if (impl->disableCount == 0 && impl->widget && impl->widget->isVisible()) {
    impl->widget->activateWindow();
  }
}

unsigned KeyFlags(const QMouseEvent* event) {
  unsigned flags = 0;
  const Qt::MouseButtons buttons = event->buttons() | event->button();
  if (buttons & Qt::LeftButton) flags |= kMkLButton;
  if (buttons & Qt::RightButton) flags |= kMkRButton;
  if (buttons & Qt::MiddleButton) flags |= kMkMButton;
  if (event->modifiers() & Qt::ShiftModifier) flags |= kMkShift;
  if (event->modifiers() & Qt::ControlModifier) flags |= kMkControl;
  return flags;
}

// Centres a window over its owner, or in the screen's work area, and keeps it on the screen.
void PlaceWindow(QWidget* widget, QWidget* owner) {
  QScreen* screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  widget->winId();  // the native window, so that its frame is known where the platform can
  QRect frame(QPoint(0, 0), widget->frameGeometry().size());
  if (owner != nullptr && owner->isVisible()) {
    frame.moveCenter(owner->frameGeometry().center());
  } else {
    frame.moveCenter(area.center());
  }
  if (frame.right() > area.right()) frame.moveRight(area.right());
  if (frame.bottom() > area.bottom()) frame.moveBottom(area.bottom());
  if (frame.left() < area.left()) frame.moveLeft(area.left());
  if (frame.top() < area.top()) frame.moveTop(area.top());
  widget->move(frame.topLeft());
}

void RaiseAndActivate(QWidget* widget) {
  // Windows without a window system (the offscreen platform) have no stacking order.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) widget->raise();
  widget->activateWindow();
}

Qt::WindowFlags FlagsFor(std::uint32_t style, bool topLevel) {
  Qt::WindowFlags flags = topLevel ? Qt::Window : Qt::Dialog;
  flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  return flags;
}

// Drops input meant for a window that an open dialog or box of its own has disabled.
class InputFilter : public QObject {
 public:
  explicit InputFilter(QObject* parent) : QObject(parent) {}

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
        break;
      default:
        return false;
    }
    DialogWidget* dialog = qtlayer::DialogWidgetOf(object);
    return dialog != nullptr && dialog->Window()->impl()->disableCount > 0;
  }
};

// Runs a call the way the dispatch boundary runs handlers: errors go to the application.
void ReportHandlerError(const std::exception& error, const Message& message) {
  try {
    if (g_app != nullptr) {
      g_app->ProcessWndProcException(error, message);
    } else {
      CWinApp fallback;
      fallback.ProcessWndProcException(error, message);
    }
  } catch (...) {
    // The error handler itself failed: nothing sound is left to do.
    std::terminate();
  }
}

template <class Fn>
void CallGuarded(const Message& message, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    ReportHandlerError(error, message);
  } catch (...) {
    ReportHandlerError(std::runtime_error("unknown error"), message);
  }
}

int DefaultCommandId(const CWnd& window) {
  const CWnd::Impl* impl = window.impl();
  QWidget* focus = impl->widget ? impl->widget->focusWidget() : nullptr;
  int defaultId = IDOK;
  for (const auto& control : impl->controls) {
    const CWnd::Impl* c = control->impl();
    if (c->kind != ControlKind::pushButton) continue;
    if (focus != nullptr && c->widget == focus) return c->id;
    if (c->style & BS_DEFPUSHBUTTON) defaultId = c->id;
  }
  return defaultId;
}

void SendCommand(CWnd* window, unsigned id) {
  Message message{Msg::Command, id};
  window->Dispatch(message);
}

void SendSysCommand(CWnd* window, unsigned command) {
  Message message{Msg::SysCommand, command};
  window->Dispatch(message);
}

std::unique_ptr<CWnd> MakeControl(CWnd& dialog, QWidget* parent, const ControlTemplate& t,
                                  const QSize& baseUnits) {
  auto control = std::make_unique<CWnd>();
  CWnd::Impl& c = *control->impl();
  c.role = WindowRole::control;
  c.kind = t.kind;
  c.id = t.id;
  c.style = t.style;
  c.dialog = &dialog;
  c.text = std::string(t.text);
  QRect rect = qtlayer::DialogUnitsToPixels(baseUnits, t.x, t.y, t.cx, t.cy);
  QWidget* widget = nullptr;
  const unsigned commandId = static_cast<unsigned>(t.id);
  switch (t.kind) {
    case ControlKind::pushButton: {
      auto* button = new QPushButton(ToQ(t.text), parent);
      button->setAutoDefault(false);
      button->setDefault((t.style & 0xF) == BS_DEFPUSHBUTTON);
      QObject::connect(button, &QPushButton::clicked, button,
                       [window = &dialog, commandId] { SendCommand(window, commandId); });
      widget = button;
      break;
    }
    case ControlKind::checkBox: {
      auto* box = new QCheckBox(ToQ(t.text), parent);
      QObject::connect(box, &QCheckBox::clicked, box,
                       [window = &dialog, commandId] { SendCommand(window, commandId); });
      widget = box;
      break;
    }
    case ControlKind::edit: {
      auto* edit = new QLineEdit(ToQ(t.text), parent);
      if (t.style & ES_PASSWORD) edit->setEchoMode(QLineEdit::Password);
      edit->setFrame((t.style & WS_BORDER) != 0);
      widget = edit;
      break;
    }
    case ControlKind::staticText: {
      auto* label = new QLabel(StaticDisplayText(t.text, t.style), parent);
      label->setTextFormat(Qt::PlainText);
      label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      label->setWordWrap(true);
      widget = label;
      break;
    }
    case ControlKind::staticIcon: {
      auto* label = new QLabel(parent);
      Icon* icon = LoadAppIcon(t.imageId);
      if (icon != nullptr) {
        label->setPixmap(IconOf(icon).pixmap(icon->Width(), icon->Height()));
        rect.setSize(QSize(icon->Width(), icon->Height()));
      }
      widget = label;
      break;
    }
    case ControlKind::staticBitmap: {
      auto* picture = new PictureWidget(parent);
      c.templateBitmap = LoadBuiltinBitmap(t.imageId);
      c.bitmap = c.templateBitmap.get();
      if (c.bitmap != nullptr) {
        picture->SetImage(ImageOf(c.bitmap));
        rect.setSize(QSize(c.bitmap->Width(), c.bitmap->Height()));
      }
      widget = picture;
      break;
    }
  }
  const bool isStatic = t.kind == ControlKind::staticText || t.kind == ControlKind::staticIcon ||
                        t.kind == ControlKind::staticBitmap;
  // Statics have no notify style: mouse input over them belongs to the window.
  if (isStatic) widget->setAttribute(Qt::WA_TransparentForMouseEvents);
  if (isStatic) {
    widget->setFocusPolicy(Qt::NoFocus);
  } else {
    widget->setFocusPolicy((t.style & WS_TABSTOP) ? Qt::StrongFocus : Qt::ClickFocus);
  }
  widget->setGeometry(rect);
  if (!(t.style & WS_VISIBLE)) widget->hide();
  c.widget = widget;
  return control;
}

// Makes the window of a dialog from its template, hidden.
void CreateDialogWindow(CWnd& window, const DialogTemplate& t, CWnd* owner) {
  CWnd::Impl& d = *window.impl();
  d.role = WindowRole::dialog;
  d.windowStyle = t.style;
  d.owner = owner;
  QWidget* ownerWidget = owner != nullptr ? owner->impl()->widget.data() : nullptr;
  auto* widget = new DialogWidget(&window, ownerWidget, FlagsFor(t.style, ownerWidget == nullptr));
  widget->setAttribute(Qt::WA_DeleteOnClose, false);
  widget->setWindowTitle(ToQ(t.caption));
  const QFont font = qtlayer::DialogFont(t.fontName, t.pointSize);
  widget->setFont(font);
  const QSize base = qtlayer::DialogBaseUnits(font);
  const QRect client = qtlayer::DialogUnitsToPixels(base, t.x, t.y, t.cx, t.cy);
  widget->setFixedSize(client.size());
  // Modal for the toolkit too, so that the window manager keeps the owner behind it; a dialog
  // without an owner (none exists yet) blocks the rest. The main window is never modal.
  if (ownerWidget != nullptr) {
    widget->setWindowModality(Qt::WindowModal);
  } else if (AfxGetMainWnd() != &window) {
    widget->setWindowModality(Qt::ApplicationModal);
  }
  d.widget = widget;
  bool anyFocus = false;
  for (const ControlTemplate& control : t.controls) {
    d.controls.push_back(MakeControl(window, widget, control, base));
    if (control.style & WS_TABSTOP) anyFocus = true;
  }
  // A window without controls that take the focus takes the keys itself.
  widget->setFocusPolicy(anyFocus ? Qt::NoFocus : Qt::StrongFocus);
}

void FocusFirstTabStop(CWnd& window) {
  CWnd::Impl& d = *window.impl();
  for (const auto& control : d.controls) {
    const CWnd::Impl* c = control->impl();
    if ((c->style & WS_TABSTOP) && c->widget && c->widget->isVisibleTo(d.widget)) {
      c->widget->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  d.widget->setFocus(Qt::OtherFocusReason);
}

void DestroyWindowOf(CWnd& window) {
  CWnd::Impl& d = *window.impl();
  d.timers.clear();
  d.systemMenu.reset();
  delete d.widget.data();
  d.controls.clear();
  d.role = WindowRole::none;
  d.owner = nullptr;
}

void EndModalOwnership(CWnd::Impl& d) {
  if (!d.ownerDisabled) return;
  d.ownerDisabled = false;
  EnableWindow(d.owner);
}

}  // namespace

// ---- loop services ----

namespace qtlayer {

void StartFramework() {
  static QCoreApplication* startedFor = nullptr;
  if (QApplication::instance() == nullptr) {
    static int argc = 1;
    static char arg0[] = "tovik";
    static char* argv[] = {arg0, nullptr};
    new QApplication(argc, argv);  // lives as long as the process
  }
  if (startedFor == QCoreApplication::instance()) return;
  startedFor = QCoreApplication::instance();
  // The templates' font has a metric-compatible stand-in here; without the mapping fontconfig
  // would pick an unrelated Latin font.
  QFont::insertSubstitution(QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("IPAPGothic"));
  QFont::insertSubstitution(QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"));
  QFont::insertSubstitution(QStringLiteral("ＭＳ ゴシック"), QStringLiteral("IPAGothic"));
  QFont::insertSubstitution(QStringLiteral("MS Gothic"), QStringLiteral("IPAGothic"));
  QApplication::setFont(DialogFont("ＭＳ Ｐゴシック", 9));
  // Nested loops end by their own windows, never by the last window closing.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  qApp->installEventFilter(new InputFilter(qApp));  // goes with the application
  SetNetworkWaitHooks({BeginNetworkWait, PumpNetworkWait, EndNetworkWait});
}

QFont DialogFont(std::string_view name, int pointSize) {
  QFont font(ToQ(name));
  font.setPointSize(pointSize > 0 ? pointSize : 9);
  return font;
}

QSize DialogBaseUnits(const QFont& font) {
  // Measuring a font starts the whole font machinery (fontconfig reads its configuration, the
  // face is loaded), which the main window, holding only a picture, never needs otherwise. The
  // templates' font at the usual 96 dpi has known units; anything else is measured.
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (font.family() == QStringLiteral("ＭＳ Ｐゴシック") && font.pointSize() == 9 &&
      screen != nullptr && screen->logicalDotsPerInchX() == 96.0 &&
      screen->logicalDotsPerInchY() == 96.0) {
    return kDialogFontUnitsAt96Dpi;
  }
  return MeasuredBaseUnits(font);
}

QSize MeasuredBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return QSize((width / 26 + 1) / 2, metrics.height());
}

namespace {
int MulDiv(int number, int numerator, int denominator) {
  const long long product = static_cast<long long>(number) * numerator;
  const long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator
                                       : (product - half) / denominator);
}
}  // namespace

QRect DialogUnitsToPixels(const QSize& base, int x, int y, int cx, int cy) {
  return QRect(MulDiv(x, base.width(), 4), MulDiv(y, base.height(), 8), MulDiv(cx, base.width(), 4),
               MulDiv(cy, base.height(), 8));
}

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

const std::vector<CDialog*>& ModalStack() {
  return g_modalStack;
}

std::vector<MessageBoxWidget*>& OpenBoxes() {
  static std::vector<MessageBoxWidget*> boxes;
  return boxes;
}

QWidget* TopLevelWidget(const CWnd* window) {
  const CWnd* top = TopWindowOf(window);
  return top != nullptr ? top->impl()->widget.data() : nullptr;
}

DialogWidget* DialogWidgetOf(QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  return dynamic_cast<DialogWidget*>(widget->window());
}

void OpenSystemMenu(CWnd* window, const QPoint& globalPos) {
  CMenu* menu = window->GetSystemMenu(false);
  if (menu == nullptr) return;
  static_cast<SystemMenu*>(menu)->Popup(globalPos);
}

}  // namespace qtlayer

// ---- widgets ----

DialogWidget::DialogWidget(CWnd* window, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), window_(window) {}

void DialogWidget::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
  const bool sysMenu = (window_->impl()->windowStyle & WS_SYSMENU) != 0;
  if (key == Qt::Key_Escape && mods == Qt::NoModifier) {
    SendCommand(window_, IDCANCEL);
  } else if ((key == Qt::Key_Return || key == Qt::Key_Enter) && mods == Qt::NoModifier) {
    SendCommand(window_, static_cast<unsigned>(DefaultCommandId(*window_)));
  } else if (key == Qt::Key_F4 && mods == Qt::AltModifier) {
    SendSysCommand(window_, SC_CLOSE);
  } else if ((key == Qt::Key_F1 && mods == Qt::NoModifier) || key == Qt::Key_Help) {
    SendCommand(window_, ID_HELP);
  } else if (sysMenu && ((key == Qt::Key_Space && mods == Qt::AltModifier) ||
                         (key == Qt::Key_Menu && mods == Qt::NoModifier) ||
                         (key == Qt::Key_F10 && mods == Qt::ShiftModifier))) {
    qtlayer::OpenSystemMenu(window_, mapToGlobal(QPoint(0, 0)));
  } else {
    QWidget::keyPressEvent(event);
  }
}

void DialogWidget::mousePressEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (childAt(at) != nullptr) {  // a control that did not want it
    QWidget::mousePressEvent(event);
    return;
  }
  if (event->button() == Qt::RightButton) {
    Message message{Msg::RButtonDown, KeyFlags(event), 0, {at.x(), at.y()}};
    window_->Dispatch(message);
  } else if (event->button() == Qt::MiddleButton && (window_->impl()->windowStyle & WS_SYSMENU)) {
    qtlayer::OpenSystemMenu(window_, event->globalPosition().toPoint());
  } else {
    QWidget::mousePressEvent(event);
  }
}

void DialogWidget::mouseDoubleClickEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  if (event->button() == Qt::LeftButton && childAt(at) == nullptr) {
    Message message{Msg::LButtonDblClk, KeyFlags(event), 0, {at.x(), at.y()}};
    window_->Dispatch(message);
  } else {
    QWidget::mouseDoubleClickEvent(event);
  }
}

void DialogWidget::contextMenuEvent(QContextMenuEvent* event) {
  CWnd::Impl* impl = window_->impl();
  if (event->reason() == QContextMenuEvent::Keyboard && (impl->windowStyle & WS_SYSMENU)) {
    if (impl->systemMenu == nullptr || !impl->systemMenu->IsOpen()) {
      qtlayer::OpenSystemMenu(window_, mapToGlobal(QPoint(0, 0)));
    }
    event->accept();
    return;
  }
  event->ignore();
}

void DialogWidget::closeEvent(QCloseEvent* event) {
  // The window goes only through its own command; a close request becomes SC_CLOSE.
  event->ignore();
  if (window_->impl()->disableCount > 0) return;
  if (qtlayer::InNetworkWait()) {
    qtlayer::PostToLoop(this, [window = window_] { SendSysCommand(window, SC_CLOSE); });
    return;
  }
  SendSysCommand(window_, SC_CLOSE);
}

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

// ---- system menu ----

SystemMenu::SystemMenu(CWnd* window) : window_(window), menu_(std::make_unique<QMenu>()) {
  Add({SC_CLOSE, "閉じる(&C)"});
}

SystemMenu::~SystemMenu() = default;

void SystemMenu::AppendSeparator() {
  Add({0, "-"});
}

void SystemMenu::AppendString(unsigned command, std::string_view text) {
  Add({command, std::string(text)});
}

std::vector<std::string> SystemMenu::Entries() const {
  std::vector<std::string> texts;
  for (const Entry& entry : entries_) texts.push_back(entry.text);
  return texts;
}

void SystemMenu::Add(Entry entry) {
  if (entry.command == 0 && entry.text == "-") {
    menu_->addSeparator();
  } else {
    QString text = ToQ(entry.text);
    if (entry.command == SC_CLOSE) text += QStringLiteral("\tAlt+F4");
    QAction* action = menu_->addAction(text);
    action->setData(entry.command);
    QObject::connect(action, &QAction::triggered, menu_.get(),
                     [window = window_, command = entry.command] {
                       QWidget* widget = window->impl()->widget;
                       qtlayer::PostToLoop(widget, [window, command] {
                         if (window->impl()->disableCount == 0) SendSysCommand(window, command);
                       });
                     });
  }
  entries_.push_back(std::move(entry));
}

void SystemMenu::Popup(const QPoint& globalPos) {
  menu_->popup(globalPos);
}

bool SystemMenu::IsOpen() const {
  return menu_->isVisible();
}

void SystemMenu::Close() {
  menu_->hide();
}

bool SystemMenu::HasCommand(unsigned command) const {
  return std::any_of(entries_.begin(), entries_.end(), [command](const Entry& entry) {
    return entry.command == command && entry.text != "-";
  });
}

bool SystemMenu::Choose(unsigned command) {
  for (QAction* action : menu_->actions()) {
    if (!action->isSeparator() && action->data().toUInt() == command) {
      menu_->hide();
      action->trigger();
      return true;
    }
  }
  return false;
}

// ---- CWnd ----

CWnd::CWnd() : impl_(std::make_unique<Impl>(this)) {}

CWnd::~CWnd() {
  impl_->timers.clear();
  impl_->systemMenu.reset();
  if (impl_->role == WindowRole::dialog) delete impl_->widget.data();
}

const MessageMap& CWnd::ThisMessageMap() {
  static const MessageMap map{nullptr, {}};
  return map;
}

const MessageMap& CWnd::GetMessageMap() const {
  return ThisMessageMap();
}

CWnd* CWnd::GetDlgItem(int id) const {
  for (const auto& control : impl_->controls) {
    if (control->impl_->id == id) return control.get();
  }
  return nullptr;
}

void CWnd::SetWindowText(std::string_view text) {
  Impl& d = *impl_;
  if (d.role == WindowRole::dialog) {
    if (d.widget) d.widget->setWindowTitle(ToQ(text));
    return;
  }
  if (d.role != WindowRole::control || !d.widget) return;
  d.text = std::string(text);
  switch (d.kind) {
    case ControlKind::edit:
      static_cast<QLineEdit*>(d.widget.data())->setText(ToQ(text));
      break;
    case ControlKind::staticText:
      static_cast<QLabel*>(d.widget.data())->setText(StaticDisplayText(text, d.style));
      break;
    case ControlKind::pushButton:
    case ControlKind::checkBox:
      static_cast<QAbstractButton*>(d.widget.data())->setText(ToQ(text));
      break;
    case ControlKind::staticIcon:
    case ControlKind::staticBitmap:
      break;
  }
}

std::string CWnd::GetWindowText() const {
  const Impl& d = *impl_;
  std::string text;
  if (d.role == WindowRole::dialog) {
    if (d.widget) text = FromQ(d.widget->windowTitle());
  } else if (d.role == WindowRole::control && d.widget) {
    switch (d.kind) {
      case ControlKind::edit:
        text = FromQ(static_cast<QLineEdit*>(d.widget.data())->text());
        break;
      case ControlKind::pushButton:
      case ControlKind::checkBox:
        text = FromQ(static_cast<QAbstractButton*>(d.widget.data())->text());
        break;
      case ControlKind::staticText:
      case ControlKind::staticIcon:
      case ControlKind::staticBitmap:
        text = d.text;
        break;
    }
  }
  return CapUtf8(std::move(text), kMaxWindowTextBytes);
}

void CWnd::SetCheck(int state) {
  if (impl_->kind != ControlKind::checkBox || !impl_->widget) return;
  static_cast<QCheckBox*>(impl_->widget.data())->setChecked(state != 0);
}

int CWnd::GetCheck() const {
  if (impl_->kind != ControlKind::checkBox || !impl_->widget) return 0;
  return static_cast<QCheckBox*>(impl_->widget.data())->isChecked() ? 1 : 0;
}

Bitmap* CWnd::SetBitmap(Bitmap* bitmap) {
  Impl& d = *impl_;
  if (d.role != WindowRole::control || d.kind != ControlKind::staticBitmap) return nullptr;
  Bitmap* previous = d.bitmap;
  d.bitmap = bitmap;
  if (auto* picture = static_cast<PictureWidget*>(d.widget.data())) {
    picture->SetImage(ImageOf(bitmap));
    // A bitmap control takes its bitmap's size; the window clips it.
    if (bitmap != nullptr) picture->resize(bitmap->Width(), bitmap->Height());
  }
  return previous;
}

Bitmap* CWnd::GetBitmap() const {
  return impl_->bitmap;
}

namespace {

int RunMessageBox(const CWnd* at, std::string_view text, std::string_view caption) {
  qtlayer::StartFramework();
  CWnd* owner = ResolveOwner(at, nullptr);
  QWidget* ownerWidget = owner != nullptr ? owner->impl()->widget.data() : nullptr;
  QPointer<MessageBoxWidget> box = new MessageBoxWidget(ownerWidget, ToQ(caption), ToQ(text));
  DisableWindow(owner);
  qtlayer::OpenBoxes().push_back(box.data());
  box->adjustSize();
  PlaceWindow(box, ownerWidget);
  box->show();
  RaiseAndActivate(box);
  QEventLoop loop;
  box->SetLoop(&loop);
  if (!box->Finished()) loop.exec();
  auto& boxes = qtlayer::OpenBoxes();
  boxes.erase(std::remove(boxes.begin(), boxes.end(), box.data()), boxes.end());
  delete box.data();
  EnableWindow(owner);
  return IDOK;
}

}  // namespace

int CWnd::MessageBox(std::string_view text, std::string_view caption, unsigned) {
  return RunMessageBox(this, text, caption);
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

void CWnd::SetIcon(Icon* icon, bool bigIcon) {
  Impl& d = *impl_;
  (bigIcon ? d.bigIcon : d.smallIcon) = icon != nullptr ? IconOf(icon) : QIcon();
  if (!d.widget || d.role != WindowRole::dialog) return;
  d.widget->setWindowIcon(!d.bigIcon.isNull() ? d.bigIcon : d.smallIcon);
}

bool CWnd::IsIconic() const {
  QWidget* top = qtlayer::TopLevelWidget(this);
  return top != nullptr && top->isMinimized();
}

Rect CWnd::GetClientRect() const {
  if (!impl_->widget) return {};
  return {0, 0, impl_->widget->width(), impl_->widget->height()};
}

bool CWnd::IsWindowEnabled() const {
  const Impl& d = *impl_;
  if (!d.widget) return false;
  if (d.role == WindowRole::control) return d.widget->isEnabled() && d.dialog->IsWindowEnabled();
  return d.disableCount == 0;
}

bool CWnd::IsWindowVisible() const {
  return impl_->widget && impl_->widget->isVisible();
}

std::string CWnd::GetCaption() const {
  const Impl& d = *impl_;
  if (!d.widget) return {};
  if (d.role == WindowRole::dialog) return FromQ(d.widget->windowTitle());
  return GetWindowText();
}

CMenu* CWnd::GetSystemMenu(bool revert) {
  Impl& d = *impl_;
  if (d.role != WindowRole::dialog || !(d.windowStyle & WS_SYSMENU)) return nullptr;
  if (revert) {
    d.systemMenu.reset();
    return nullptr;
  }
  if (!d.systemMenu) d.systemMenu = std::make_unique<SystemMenu>(this);
  return d.systemMenu.get();
}

void CWnd::Default() {
  if (current_ != nullptr) DefaultProcessing(*current_);
}

void CWnd::Dispatch(Message& message) {
  Message* saved = current_;
  current_ = &message;
  CallGuarded(message, [&] {
    for (const MessageMap* map = &GetMessageMap(); map != nullptr; map = map->base) {
      for (const MessageMapEntry& entry : map->entries) {
        if (entry.msg != message.msg) continue;
        if (message.msg == Msg::Command && entry.command != message.wParam) continue;
        entry.handler(*this, message);
        return;
      }
    }
    DefaultProcessing(message);
  });
  current_ = saved;
}

void CWnd::DefaultProcessing(Message& message) {
  switch (message.msg) {
    case Msg::SysCommand:
      switch (message.wParam & 0xFFF0) {
        case SC_CLOSE:
          SendCommand(this, IDCANCEL);
          break;
        case SC_MINIMIZE:
          if (QWidget* top = qtlayer::TopLevelWidget(this)) top->showMinimized();
          break;
        case SC_MOVE:
          if (QWidget* top = qtlayer::TopLevelWidget(this)) {
            if (QWindow* handle = top->windowHandle()) handle->startSystemMove();
          }
          break;
        default:
          break;
      }
      break;
    case Msg::Command:
      if (message.wParam == ID_HELP && g_app != nullptr) g_app->OnHelp();
      break;
    case Msg::QueryDragIcon:
      message.result = 0;
      break;
    default:
      break;
  }
}

// ---- CDialog ----

const MessageMap& CDialog::ThisMessageMap() {
  static const MessageMap map{&CWnd::ThisMessageMap(),
                              {
                                  OnCommand(IDOK, &CDialog::OnOK),
                                  OnCommand(IDCANCEL, &CDialog::OnCancel),
                              }};
  return map;
}

const MessageMap& CDialog::GetMessageMap() const {
  return ThisMessageMap();
}

CDialog::CDialog(int templateId, CWnd* parent) : templateId_(templateId), parent_(parent) {}

CDialog::~CDialog() {
  Impl& d = *impl();
  if (d.loop != nullptr) d.loop->exit(0);
  EndModalOwnership(d);
  g_modalStack.erase(std::remove(g_modalStack.begin(), g_modalStack.end(), this),
                     g_modalStack.end());
}

int CDialog::DoModal() {
  qtlayer::StartFramework();
  const DialogTemplate* t = FindDialogTemplate(templateId_);
  Impl& d = *impl();
  if (t == nullptr || d.widget) return -1;
  CWnd* owner = ResolveOwner(parent_, this);
  if (parent_ == nullptr && AfxGetMainWnd() == this) owner = nullptr;
  CreateDialogWindow(*this, *t, owner);
  d.ended = false;
  d.result = -1;
  g_modalStack.push_back(this);

  bool focusFirst = true;
  const Message init{Msg::InitDialog};
  CallGuarded(init, [&] { focusFirst = OnInitDialog(); });
  if (!d.ended) {
    d.widget->ensurePolished();
    PlaceWindow(d.widget, owner != nullptr ? owner->impl()->widget.data() : nullptr);
    if (owner != nullptr) {
      DisableWindow(owner);
      d.ownerDisabled = true;
    }
    Message show{Msg::ShowWindow, 1, 0};
    Dispatch(show);
  }
  if (!d.ended && d.widget) {
    d.widget->show();
    RaiseAndActivate(d.widget);
    // Handing the window icon to the window system leaves scaled copies in the pixmap cache,
    // whose 30-second flush timer would wake an otherwise idle notifier.
    QPixmapCache::clear();
    if (focusFirst) FocusFirstTabStop(*this);
    QEventLoop loop;
    d.loop = &loop;
    loop.exec();
    d.loop = nullptr;
  }
  EndModalOwnership(d);
  const int result = d.result;
  DestroyWindowOf(*this);
  g_modalStack.erase(std::remove(g_modalStack.begin(), g_modalStack.end(), this),
                     g_modalStack.end());
  return result;
}

void CDialog::EndDialog(int result) {
  Impl& d = *impl();
  d.result = result;
  d.ended = true;
  if (d.widget) d.widget->hide();
  EndModalOwnership(d);
  if (d.loop != nullptr) d.loop->exit(0);
}

bool CDialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void CDialog::OnOK() {
  if (!UpdateData(true)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() {
  EndDialog(IDCANCEL);
}

CDialog* CDialog::TopModal() {
  return g_modalStack.empty() ? nullptr : g_modalStack.back();
}

bool CDialog::UpdateData(bool) {
  DoDataExchange();
  return true;
}

// ---- application ----

CWinApp::CWinApp(const char* appName)
    : appName_(appName != nullptr ? std::string(appName) : ExecutableStem()) {
  if (g_app == nullptr) g_app = this;
}

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

bool CWinApp::InitInstance() {
  return true;
}

int CWinApp::ExitInstance() {
  return 0;
}

void CWinApp::ProcessWndProcException(const std::exception& error, const Message&) {
  std::string text = dynamic_cast<const ConnectionError*>(&error) != nullptr
                         ? "サーバとの接続でエラーが発生しました。"
                         : "処理中にエラーが発生しました。";
  const std::string detail = CapUtf8(error.what(), kMaxErrorDetailBytes);
  if (!detail.empty()) text += "\n(" + detail + ")";
  RunMessageBox(AfxGetMainWnd(), text, appName_);
}

void CWinApp::OnHelp() {
  RunMessageBox(AfxGetMainWnd(),
                "使い方\n"
                "\n"
                "・右クリック: 設定を開きます。\n"
                "・ダブルクリック: メールプログラムを起動します。\n"
                "・システムメニュー: Alt+Space、メニューキー、Shift+F10 または\n"
                "  中ボタンのクリックで開きます。\n"
                "・Esc または Enter: ウィンドウを閉じ、プログラムを終わります。",
                appName_);
}

CWinApp* AfxGetApp() {
  return g_app;
}

CWnd* AfxGetMainWnd() {
  return g_app != nullptr ? g_app->m_pMainWnd : nullptr;
}

int AfxMessageBox(int stringId, unsigned) {
  const std::string caption = g_app != nullptr ? g_app->AppName() : ExecutableStem();
  return RunMessageBox(AfxGetMainWnd(), LoadResourceString(stringId).value_or(""), caption);
}

int AfxWinMain(int argc, char** argv) {
  // The program reads no command line: the toolkit sees only the program's name.
  static char fallbackName[] = "tovik";
  static char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
  static int qtArgc = 1;
  int status = 0;
  {
    QApplication application(qtArgc, qtArgv);
    qtlayer::StartFramework();
    if (CWinApp* app = AfxGetApp()) {
      if (app->InitInstance()) QApplication::exec();
      status = app->ExitInstance();
    }
    SetNetworkWaitHooks({});
  }
  return status;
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
