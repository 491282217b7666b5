// A crash in the window, in a child process of its own (the test framework
// has no application object of its own here): an exception thrown in an
// event handler leaves a crash file, the user is told where it is, and the
// process still ends through the previous handler.

#include "window/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "platform/environment.h"
#include "support/temp_dir.h"

namespace quorvel::window {
namespace {

namespace fs = std::filesystem;

TEST(WindowCrash, AnExceptionInAnEventHandlerLeavesAFileTellsTheUserAndEndsTheProcess) {
  test::TempDir home;
  const pid_t pid = fork();
  if (pid == 0) {
    platform::set_env("QUORVEL_HOME", home.path().string());
    platform::set_env("QT_QPA_PLATFORM", "offscreen");
    install_crash_report();
    int argc = 1;
    char name[] = "quorvel";
    char* argv[] = {name, nullptr};
    GuardedApplication app(argc, argv);
    // Reads the box the user is shown, then dismisses it.
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (!box || !box->isVisible()) continue;
        std::ofstream(home / "told.txt") << box->windowTitle().toStdString() << "\n"
                                         << box->text().toStdString() << "\n"
                                         << box->informativeText().toStdString() << "\n"
                                         << box->detailedText().toStdString();
        box->done(0);
      }
    });
    reader.start(50);
    QTimer::singleShot(0, [] { throw std::logic_error("the model list went missing"); });
    app.exec();
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the previous handler ends the process";
  EXPECT_EQ(WTERMSIG(status), SIGABRT);

  fs::path crash_file;
  for (const auto& e : fs::directory_iterator(home / "logs")) crash_file = e.path();
  ASSERT_TRUE(crash_file.filename().string().starts_with("crash-ui-")) << crash_file;
  EXPECT_NE(test::read_text(crash_file).find("std::logic_error: the model list went missing"), std::string::npos);

  const std::string told = test::read_text(home / "told.txt");
  EXPECT_EQ(told, "Quorvel Inference\n"
                  "Quorvel hit an unexpected problem and needs to close.\n"
                  "Your chats and settings are saved.\n\nDetails were written to:\n" +
                      crash_file.string() +
                      "\n\nReopening Quorvel should get you going again. If it keeps happening, use Settings \u2192 "
                      "Support \u2192 Save problem report and send it to support@quorvel.app.\n"
                      "std::logic_error: the model list went missing");
}

}  // namespace
}  // namespace quorvel::window
