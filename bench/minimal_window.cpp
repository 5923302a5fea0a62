// The toolkit's floor for the notifier's figures: one top-level window holding one 56 x 56
// picture label, nothing else (no timer, no network, no settings). With --text it also holds one
// line of Japanese text in the dialogs' 9-point font, which shows what the font alone costs.
#include <QApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QWidget>
#include <cstring>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QImage image(56, 56, QImage::Format_RGB32);
  for (int y = 0; y < 56; ++y) {
    for (int x = 0; x < 56; ++x) image.setPixel(x, y, qRgb(x * 4, y * 4, 128));
  }
  QWidget window;
  window.setWindowTitle("minimal window");
  QHBoxLayout layout(&window);
  QLabel picture;
  picture.setPixmap(QPixmap::fromImage(image));
  layout.addWidget(&picture);
  QLabel text;
  if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
    window.setFont(QFont("IPAPGothic", 9));
    text.setText(QString::fromUtf8("メールがあります"));
    layout.addWidget(&text);
  }
  window.show();
  return app.exec();
}
