// Whether there is a display to show windows on, and what a start without one says.
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// The locale that messages follow, as setlocale would pick it: LC_ALL, LC_MESSAGES, LANG.
bool JapaneseMessages() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (Set(name)) return std::string_view(std::getenv(name)).starts_with("ja");
  }
  return false;
}

}  // namespace

bool DisplayNamed() {
  // A platform chosen by name (offscreen, a VNC server, ...) needs no display variable.
  return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

void NoDisplay() {
  // The window's own texts are Japanese; this line, read in a terminal, follows the locale.
  std::fputs(JapaneseMessages()
                 ? "tovik: ディスプレイが見つかりません (DISPLAY も WAYLAND_DISPLAY もないか、"
                   "つながりません)。デスクトップで起動してください。画面なしで設定を試すには、"
                   "tovik.ini のあるディレクトリで tovik-check -v を実行します。\n"
                 : "tovik: no display found (no DISPLAY or WAYLAND_DISPLAY, or it cannot be "
                   "reached). Start it on your desktop; to try your settings without one, run "
                   "tovik-check -v in the directory of your tovik.ini.\n",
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
