/*
 * Starts the desktop window. It reads the engine address from the command line, installs crash
 * reporting and creates the application. It then registers font files from several folders and
 * makes the default font antialiased and unhinted. Finally it sizes, centres, shows and then
 * maximises the main window, and runs the event loop.
 */
#include "window/window_main.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QTimer>

#include "window/crash_report.h"
#include "window/palette.h"
#include "window/quorvel_window.h"

namespace quorvel::window {

namespace {

// Takes the value after the first "--url"; a final "--url" with nothing after it is ignored
// because i + 1 must stay below argc.
QString url_argument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (QByteArray(argv[i]) == "--url") return QString::fromLocal8Bit(argv[i + 1]);
  return QString::fromUtf8(DEFAULT_BASE.data());
}

// Only static fonts count: .ttf or .otf in any case, minus names marking variable fonts.
bool is_font_file(const QFileInfo& f) {
  const QString suffix = f.suffix().toLower();
  if (suffix != u"ttf" && suffix != u"otf") return false;
  const QString name = f.fileName().toLower();
  return !name.contains(u"variablefont") && !name.contains(u"[wght]") && !name.contains(u"-vf");
}

// Roots in order: program folder, its parent, working folder, cache. Comparing absolute paths
// drops repeats, so when the program runs from its own folder that folder appears once.
QStringList font_roots() {
  const QString program_dir = QCoreApplication::applicationDirPath();
  QString cache = qEnvironmentVariable("QUORVEL_CACHE");
  if (cache.isEmpty()) cache = QDir::homePath() + QStringLiteral("/.cache/quorvel");
  QStringList roots;
  for (const QString& r : {program_dir, QFileInfo(program_dir).dir().absolutePath(), QDir::currentPath(), cache})
    if (!roots.contains(QFileInfo(r).absoluteFilePath())) roots << QFileInfo(r).absoluteFilePath();
  return roots;
}

}  // namespace

QStringList register_fonts_from(const QStringList& roots) {
  QSet<QString> seen;
  QStringList registered;
  // Keyed on the lowercased absolute path, so a file reached from two roots registers once; a file
  // that fails to register is still marked seen and not retried.
  auto take = [&](const QFileInfo& f) {
    if (!is_font_file(f)) return;
    const QString key = f.absoluteFilePath().toLower();
    if (seen.contains(key)) return;
    seen.insert(key);
    if (QFontDatabase::addApplicationFont(f.absoluteFilePath()) >= 0) registered << f.absoluteFilePath();
  };
  for (const QString& root : roots) {
    const QDir dir(root);
    if (!dir.exists()) continue;
    // Files directly in the root come first, by name, then the named subfolders, searched
    // recursively.
    for (const QFileInfo& f : dir.entryInfoList(QDir::Files, QDir::Name)) take(f);
    for (const char* sub : {"fonts", "assets", "UI", "server/fonts"}) {
      if (!dir.exists(QString::fromLatin1(sub))) continue;
      QDirIterator it(dir.filePath(QString::fromLatin1(sub)), QDir::Files, QDirIterator::Subdirectories);
      while (it.hasNext()) take(QFileInfo(it.next()));
    }
  }
  return registered;
}

int register_fonts() { return static_cast<int>(register_fonts_from(font_roots()).size()); }

int window_main(int argc, char** argv) {
  const QString base = url_argument(argc, argv);
  install_crash_report();
  GuardedApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(APP_NAME.data()));
  // Registered after the application object exists and before the window is built.
  register_fonts();
  QFont font = QApplication::font();
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setStyleStrategy(QFont::PreferAntialias);
  QApplication::setFont(font);

  QuorvelWindow win(base);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // 72% of the available width and 80% of its height: 1920×1040 gives 1382×832, then centred.
    const QSize size(area.width() * 72 / 100, area.height() * 80 / 100);
    win.resize(size);
    win.move(area.center() - QPoint(size.width() / 2, size.height() / 2));
  }
  win.show();
  // A zero-delay timer runs maximise only once the event loop starts, after show.
  QTimer::singleShot(0, &win, &QuorvelWindow::maximise);
  return app.exec();
}

}  // namespace quorvel::window
