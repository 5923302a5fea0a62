// Whether there is a display to show windows on, and what a start without one says.
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/platform/qt/window_qt.h"

namespace tovik::qtlayer {

namespace {

// What the toolkit said while it started, held back until the start is known to have worked.
std::string& StartMessages() {
  static std::string messages;
  return messages;
}

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

bool DisplayNamed() {
  // A platform chosen by name (offscreen, a VNC server, ...) needs no display variable.
  return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

void NoDisplay() {
  std::fputs(
      "tovik: ディスプレイが見つかりません (DISPLAY も WAYLAND_DISPLAY もないか、つながりません)。"
      "デスクトップで起動してください。画面なしで試すには、ソースの scripts/demo を root で"
      "実行します (仮想ディスプレイで動きます)。\n",
      stderr);
  std::fflush(stderr);
  // Nothing of the toolkit is up yet, or it is failing: no exit handler of its may run.
  ::_exit(1);
}

void EndOnFatalStart(QtMsgType type, const QMessageLogContext&, const QString& message) {
  // The lines before the fatal one only say the same at length.
  if (type == QtFatalMsg) NoDisplay();
  const QByteArray text = message.toLocal8Bit();
  StartMessages().append(text.constData(), static_cast<std::size_t>(text.size())).append("\n");
}

void FlushStartMessages() {
  std::fputs(StartMessages().c_str(), stderr);
  StartMessages().clear();
}

}  // namespace tovik::qtlayer
