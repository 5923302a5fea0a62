// Start-up on Qt: the application object of the toolkit, the dialog font's stand-in and its
// base units, the input filter for disabled windows, and the program's run.
#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <filesystem>
#include <system_error>

#include "shell/platform/qt/window_qt.h"
#include "shell/platform/sockets.h"

namespace tovik {

namespace {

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

}  // namespace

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

QRect DialogUnitsToPixels(const QSize& base, int x, int y, int cx, int cy) {
  const Rect r = backend::DialogUnitsToPixels(base.width(), base.height(), x, y, cx, cy);
  return QRect(r.left, r.top, r.Width(), r.Height());
}

}  // namespace qtlayer

namespace backend {

void Start() {
  qtlayer::StartFramework();
}

int RunApplication(int argc, char** argv, const std::function<int()>& body) {
  // The program reads no command line: the toolkit sees only the program's name.
  static char fallbackName[] = "tovik";
  static char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
  static int qtArgc = 1;
  if (!qtlayer::DisplayNamed()) qtlayer::NoDisplay();
  int status = 0;
  {
    // A display that is named but cannot be reached ends the toolkit's start in a fatal message.
    QtMessageHandler previous = qInstallMessageHandler(qtlayer::EndOnFatalStart);
    QApplication application(qtArgc, qtArgv);
    qInstallMessageHandler(previous);
    qtlayer::FlushStartMessages();
    qtlayer::StartFramework();
    status = body();
    SetNetworkWaitHooks({});
  }
  return status;
}

void RunMainLoop() {
  QApplication::exec();
}

std::string ExecutableStem() {
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return "tovik";
  return exe.stem().string();
}

}  // namespace backend
}  // namespace tovik
