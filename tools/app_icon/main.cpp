// Writes the program's icon as a PNG for the installed program (the tray's
// icon file and the desktop entry's icon), drawn by the same code as the
// window's own icon so the two never differ.
//
//   quorvel-make-icon <size> <out.png>

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <cstdio>
#include <string>

#include "window/icons.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quorvel-make-icon <size> <out.png>\n");
    return 2;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const int size = std::stoi(argv[1]);
  const QPixmap pixmap = quorvel::window::make_app_icon().pixmap(size, size);
  if (pixmap.isNull() || !pixmap.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
    std::fprintf(stderr, "quorvel-make-icon: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
