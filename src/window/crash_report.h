#pragma once
// What the window does when an error escapes: a crash file in the data
// folder's "logs" folder (component "ui"), then a message box telling the
// user, then the process ends as it would have.

#include <QApplication>
#include <filesystem>

#include "platform/crashlog.h"

namespace quorvel::window {

// The application object of the window: an exception thrown inside an
// event handler cannot unwind through Qt, so it is reported as escaped at
// the handler's edge.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override;
};

// Installs the crash handler with the window's message box. Call first in
// the window process.
void install_crash_report();

// The message box for `crash`, whose file is at `path` (empty when none was
// written). Shown only on the GUI thread; returns when it is dismissed.
void tell_user(const platform::crashlog::Crash& crash, const std::filesystem::path& path);

}  // namespace quorvel::window
