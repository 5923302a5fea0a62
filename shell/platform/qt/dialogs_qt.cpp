// Dialogs on Qt: windows and controls from dialog templates, their input turned into messages,
// the modal run's window side, and the CWnd members that read and change windows.
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmapCache>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include "shell/platform/qt/window_qt.h"

namespace tovik {

using backend::SendCommand;
using backend::SendSysCommand;

namespace {

// Key flags of mouse messages.
constexpr unsigned kMkLButton = 0x0001;
constexpr unsigned kMkRButton = 0x0002;
constexpr unsigned kMkShift = 0x0004;
constexpr unsigned kMkControl = 0x0008;
constexpr unsigned kMkMButton = 0x0010;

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

Qt::WindowFlags FlagsFor(std::uint32_t style, bool topLevel) {
  Qt::WindowFlags flags = topLevel ? Qt::Window : Qt::Dialog;
  flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  return flags;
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

}  // namespace

namespace qtlayer {

namespace {

QRect CentredFrame(QWidget* widget, QWidget* owner) {
  QScreen* screen = owner != nullptr ? owner->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return {};
  const QRect area = screen->availableGeometry();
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
  return frame;
}

// Places a window again when the window manager has given it its frame. A window manager may give
// the frame in steps (the border first, the title bar a moment later), so each new frame size
// places it again, a few times at most; the first input to the window ends it, so a window the
// user has begun to use or move stays where it is. Under no window manager it stays unused, with
// no timer of its own: an idle program is not woken for it.
class FrameCentring : public QObject {
 public:
  FrameCentring(QWidget* widget, QWidget* owner) : QObject(widget), widget_(widget), owner_(owner) {
    widget->installEventFilter(this);
  }

  // The toolkit learns the frame from the window system without an event of its own for it (it
  // shows first at a paint or a move), so it is looked at on every event until then.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != widget_) return false;
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::NonClientAreaMouseButtonPress:
      case QEvent::KeyPress:
        Finish();
        return false;
      default:
        break;
    }
    if (!widget_->isVisible()) return false;
    const QSize frame = widget_->frameGeometry().size();
    if (frame == widget_->geometry().size() || frame == placedSize_) return false;
    placedSize_ = frame;
    const QRect placed = CentredFrame(widget_, owner_);
    if (!placed.isNull()) widget_->move(placed.topLeft());
    if (++placements_ == kMaxPlacements) Finish();
    return false;
  }

 private:
  static constexpr int kMaxPlacements = 3;

  void Finish() {
    widget_->removeEventFilter(this);
    deleteLater();
  }

  QWidget* widget_;
  QPointer<QWidget> owner_;
  QSize placedSize_;
  int placements_ = 0;
};

}  // namespace

void PlaceWindow(QWidget* widget, QWidget* owner) {
  widget->winId();  // the native window, so that its frame is known where the platform can
  const QRect frame = CentredFrame(widget, owner);
  if (frame.isNull()) return;
  widget->move(frame.topLeft());
  // Under a window manager the frame is known only once the window is mapped: then centre the
  // frame.
  if (widget->frameGeometry() == widget->geometry() &&
      QGuiApplication::platformName() != QLatin1String("offscreen")) {
    new FrameCentring(widget, owner);
  }
}

void RaiseAndActivate(QWidget* widget) {
  // Windows without a window system (the offscreen platform) have no stacking order.
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) widget->raise();
  widget->activateWindow();
}

const std::vector<CDialog*>& ModalStack() {
  return backend::ModalStack();
}

QWidget* TopLevelWidget(const CWnd* window) {
  const CWnd* top = backend::TopWindowOf(window);
  return top != nullptr ? top->impl()->widget.data() : nullptr;
}

DialogWidget* DialogWidgetOf(QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget == nullptr) return nullptr;
  return dynamic_cast<DialogWidget*>(widget->window());
}

}  // namespace qtlayer

// ---- the dialog's widget ----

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

// ---- CWnd ----

CWnd::CWnd() : impl_(std::make_unique<Impl>(this)) {}

CWnd::~CWnd() {
  impl_->timers.clear();
  impl_->systemMenu.reset();
  if (impl_->role == WindowRole::dialog) delete impl_->widget.data();
}

CWnd* CWnd::GetDlgItem(int id) const {
  for (const auto& control : impl_->controls) {
    if (control->impl_->id == id) return control.get();
  }
  return nullptr;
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

void CWnd::SetIcon(Icon* icon, bool bigIcon) {
  Impl& d = *impl_;
  (bigIcon ? d.bigIcon : d.smallIcon) = icon != nullptr ? IconOf(icon) : QIcon();
  if (!d.widget || d.role != WindowRole::dialog) return;
  d.widget->setWindowIcon(!d.bigIcon.isNull() ? d.bigIcon : d.smallIcon);
}

void CWnd::SetForegroundWindow() {
  QWidget* top = qtlayer::TopLevelWidget(this);
  if (top == nullptr) return;
  if (top->isMinimized())
    top->showNormal();
  else
    top->show();
  top->raise();
  top->activateWindow();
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

// ---- the window side of the neutral framework ----

namespace backend {

WindowCommon& Common(const CWnd& window) {
  return *window.impl();
}

bool IsOpen(const CWnd& window) {
  return window.impl()->widget != nullptr;
}

std::string WindowText(const CWnd& window) {
  const CWnd::Impl& d = *window.impl();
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
  return text;
}

void SetWindowText(CWnd& window, std::string_view text) {
  CWnd::Impl& d = *window.impl();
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

void OnDisabled(CWnd& window) {
  // A disabled window takes no input, its system menu included.
  CWnd::Impl* impl = window.impl();
  if (impl->systemMenu != nullptr && impl->systemMenu->IsOpen()) impl->systemMenu->Close();
}

void OnEnabled(CWnd& window) {
  CWnd::Impl* impl = window.impl();
  if (impl->widget && impl->widget->isVisible()) impl->widget->activateWindow();
}

void CreateDialogWindow(CDialog& dialog, const DialogTemplate& t, CWnd* owner) {
  tovik::CreateDialogWindow(dialog, t, owner);
}

void PlaceDialog(CDialog& dialog, CWnd* owner) {
  QWidget* widget = dialog.impl()->widget;
  widget->ensurePolished();
  qtlayer::PlaceWindow(widget, owner != nullptr ? owner->impl()->widget.data() : nullptr);
}

void RunModalLoop(CDialog& dialog, bool focusFirst) {
  CWnd::Impl& d = *dialog.impl();
  d.widget->show();
  qtlayer::RaiseAndActivate(d.widget);
  // Handing the window icon to the window system leaves scaled copies in the pixmap cache,
  // whose 30-second flush timer would wake an otherwise idle notifier.
  QPixmapCache::clear();
  if (focusFirst) FocusFirstTabStop(dialog);
  QEventLoop loop;
  d.loop = &loop;
  loop.exec();
  d.loop = nullptr;
}

void EndModalLoop(CDialog& dialog) {
  CWnd::Impl& d = *dialog.impl();
  if (d.widget) d.widget->hide();
  if (d.loop != nullptr) d.loop->exit(0);
}

void DestroyDialogWindow(CDialog& dialog) {
  DestroyWindowOf(dialog);
}

void Minimize(CWnd& window) {
  if (QWidget* top = qtlayer::TopLevelWidget(&window)) top->showMinimized();
}

void StartMove(CWnd& window) {
  if (QWidget* top = qtlayer::TopLevelWidget(&window)) {
    if (QWindow* handle = top->windowHandle()) handle->startSystemMove();
  }
}

}  // namespace backend
}  // namespace tovik
