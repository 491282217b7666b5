/*
 * Wires the window process into the crash logger. The application object catches exceptions at
 * each event's dispatch and passes them on as escaped. The handler it installs calls tell_user,
 * which shows a critical message box on the GUI thread.
 */
#include "window/crash_report.h"

#include <QMessageBox>
#include <QThread>
#include <exception>

#include "persistence/store.h"
#include "window/palette.h"
#include "window/shared_tables.h"

namespace quorvel::window {

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    platform::crashlog::report_escaped(std::current_exception());
  }
}

void install_crash_report() {
  // The crash files go to the "logs" folder under the store's data folder and are tagged with the
  // component "ui" and the window's version.
  platform::crashlog::install_handler(store::data_dir() / "logs", "ui", _ui_version().toStdString(), tell_user);
}

void tell_user(const platform::crashlog::Crash& crash, const std::filesystem::path& path) {
  // Widgets may only be created on the application's thread, so a crash elsewhere, or before the
  // application exists, gets no box.
  if (!qApp || QThread::currentThread() != qApp->thread()) return;
  QString details = QStringLiteral("Your chats and settings are saved.\n\n");
  // The line about the file appears only when a file was actually written.
  if (!path.empty())
    details += QStringLiteral("Details were written to:\n") + QString::fromStdString(path.string()) + "\n\n";
  details += QStringLiteral(
                 "Reopening Quorvel should get you going again. If it keeps happening, use Settings \u2192 Support "
                 "\u2192 Save problem report and send it to ") +
             QString::fromUtf8(SUPPORT_EMAIL.data(), SUPPORT_EMAIL.size()) + ".";
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(APP_NAME.data(), APP_NAME.size()),
                  QStringLiteral("Quorvel hit an unexpected problem and needs to close."));
  box.setInformativeText(details);
  // The expandable details carry the crash type and message as "<type>: <message>".
  box.setDetailedText(QString::fromStdString(crash.type + ": " + crash.message));
  box.exec();
}

}  // namespace quorvel::window
