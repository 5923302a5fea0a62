// Inside the Qt backend: what a CWnd holds, the widgets that stand in for dialogs, controls
// and message boxes, and the loop services shared by the backend's files (application_qt,
// dialogs_qt, boxes_qt, timers_qt, menu_qt, painting_qt, graphics_qt). Not for callers.
#pragma once

#include <QEventLoop>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "res/dialog_template.h"
#include "shell/platform/backend.h"
#include "shell/platform/framework.h"
#include "shell/platform/graphics.h"

class QPainter;

namespace tovik {

class TimerSlot;
class SystemMenu;

enum class WindowRole { none, dialog, control };

// The neutral framework's part (owner, disable count, modal result) comes first.
struct CWnd::Impl : backend::WindowCommon {
  explicit Impl(CWnd* owner) : self(owner) {}

  CWnd* self;
  WindowRole role = WindowRole::none;
  QPointer<QWidget> widget;  // the window, or the control's widget

  // Controls
  ControlKind kind = ControlKind::staticText;
  int id = 0;
  std::uint32_t style = 0;
  std::string text;                        // a static text's text as given
  Bitmap* bitmap = nullptr;                // shown by a picture control, not owned
  std::unique_ptr<Bitmap> templateBitmap;  // the template's image, owned by the control

  // Windows
  std::uint32_t windowStyle = 0;
  std::vector<std::unique_ptr<CWnd>> controls;
  std::map<unsigned, std::unique_ptr<TimerSlot>> timers;
  std::unique_ptr<SystemMenu> systemMenu;
  QIcon bigIcon;
  QIcon smallIcon;
  QPainter* painter = nullptr;  // set while a CPaintDC paints this window
  bool inPaint = false;

  // Modal run of a dialog
  QEventLoop* loop = nullptr;
};

inline QString ToQ(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string FromQ(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A picture that the layer can show.
class QtBitmap : public Bitmap {
 public:
  explicit QtBitmap(QImage image) : image_(std::move(image)) {}
  int Width() const override { return image_.width(); }
  int Height() const override { return image_.height(); }
  unsigned PixelAt(int x, int y) const override;
  const QImage& Image() const { return image_; }

 private:
  QImage image_;
};

class QtIcon : public Icon {
 public:
  explicit QtIcon(QIcon icon) : icon_(std::move(icon)) {}
  int Width() const override { return 32; }
  int Height() const override { return 32; }
  const QIcon& Get() const { return icon_; }

 private:
  QIcon icon_;
};

const QIcon& IconOf(const Icon* icon);
const QImage* ImageOf(const Bitmap* bitmap);

// The widget that stands in for a dialog window.
class DialogWidget : public QWidget {
 public:
  DialogWidget(CWnd* window, QWidget* parent, Qt::WindowFlags flags);
  CWnd* Window() const { return window_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  CWnd* window_;
};

// The picture control: the bitmap at its own size from the top-left corner.
class PictureWidget : public QWidget {
 public:
  explicit PictureWidget(QWidget* parent) : QWidget(parent) {}
  void SetImage(const QImage* image);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

// One window timer: ticks go out as queued calls, never from inside the timer's activation.
class TimerSlot : public QObject {
 public:
  TimerSlot(CWnd* window, unsigned id);
  ~TimerSlot() override;
  void Arm(std::uint32_t periodMs);
  void Stop();
  int PeriodMs() const { return timer_.interval(); }
  bool IsActive() const { return timer_.isActive(); }
  // Called when a network wait ends: a tick held back meanwhile goes out now.
  void ReleaseHeld();

 private:
  void OnTimeout();
  void Post();
  void Deliver(unsigned generation);

  CWnd* window_;
  unsigned id_;
  QTimer timer_;
  unsigned generation_ = 0;
  bool queued_ = false;
  bool held_ = false;
};

// The system menu the layer gives windows with WS_SYSMENU.
class SystemMenu : public CMenu {
 public:
  explicit SystemMenu(CWnd* window);
  ~SystemMenu() override;
  void AppendSeparator() override;
  void AppendString(unsigned command, std::string_view text) override;
  std::vector<std::string> Entries() const override;

  void Popup(const QPoint& globalPos);
  bool IsOpen() const;
  void Close();
  QMenu* Menu() const { return menu_.get(); }
  // Chooses the entry with that command, as a click on it would.
  bool Choose(unsigned command);
  bool HasCommand(unsigned command) const;

 private:
  struct Entry {
    unsigned command;  // 0 for a separator
    std::string text;
  };
  void Add(Entry entry);

  CWnd* window_;
  std::vector<Entry> entries_;
  std::unique_ptr<QMenu> menu_;
};

// The framework's message box.
class MessageBoxWidget : public QWidget {
 public:
  MessageBoxWidget(QWidget* owner, const QString& caption, const QString& text);
  void Finish();
  bool Finished() const { return finished_; }
  QString Caption() const { return windowTitle(); }
  QString Text() const;
  QWidget* Owner() const { return owner_; }
  void SetLoop(QEventLoop* loop) { loop_ = loop; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* label_;
  QPointer<QWidget> owner_;
  QEventLoop* loop_ = nullptr;
  bool finished_ = false;
};

// Services shared by the backend's files.
namespace qtlayer {

// Creates the QApplication if there is none, the font substitution, the input filter and the
// network wait hooks. Safe to call more than once.
void StartFramework();

// Whether a display (or a platform chosen by name) is there to start on.
bool DisplayNamed();
// Says in one line that no display was found and how to try the program without one; exit 1.
[[noreturn]] void NoDisplay();
// The message handler while the toolkit starts: a fatal message (no display to connect to) ends
// the program as NoDisplay does instead of aborting.
void EndOnFatalStart(QtMsgType type, const QMessageLogContext& context, const QString& message);
// Prints what the toolkit said during a start that worked.
void FlushStartMessages();
// The toolkit font of a template's font name and size (substituted where we ship a stand-in).
QFont DialogFont(std::string_view name, int pointSize);
// Dialog base units of a font, as the platform computes them: x from the average width of the
// Latin letters, y from the font height.
QSize DialogBaseUnits(const QFont& font);
// The base units as the font's metrics give them (what DialogBaseUnits gives where it knows).
QSize MeasuredBaseUnits(const QFont& font);
// IPA P Gothic, the stand-in for the templates' font, at 9 points and 96 dpi.
inline const QSize kDialogFontUnitsAt96Dpi{7, 13};
QRect DialogUnitsToPixels(const QSize& baseUnits, int x, int y, int cx, int cy);

// Runs fn from the event loop, later; held back while a network wait runs and released after.
void PostToLoop(QObject* context, std::function<void()> fn);
bool InNetworkWait();
void BeginNetworkWait();
void PumpNetworkWait();
void EndNetworkWait();

// Centres a window over its owner, or in the screen's work area, and keeps it on the screen.
void PlaceWindow(QWidget* widget, QWidget* owner);
void RaiseAndActivate(QWidget* widget);

// The dialogs running modally, the first started first.
const std::vector<CDialog*>& ModalStack();
// Registry of open message boxes, bottom first.
std::vector<MessageBoxWidget*>& OpenBoxes();
// The top-level widget of a window, or nullptr when it has none open.
QWidget* TopLevelWidget(const CWnd* window);
DialogWidget* DialogWidgetOf(QObject* object);
void OpenSystemMenu(CWnd* window, const QPoint& globalPos);

}  // namespace qtlayer
}  // namespace tovik
