#include "lifecycle/launcher.h"
#include "lifecycle/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "lifecycle/engine_probe.h"
#include "platform/atomic_write.h"
#include "platform/child_process.h"
#include "platform/console.h"
#include "platform/crashlog.h"
#include "platform/environment.h"
#include "platform/single_instance.h"
#include "service/server.h"

namespace quorvel::lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr auto SHOW_POLL = std::chrono::milliseconds(400);
constexpr auto TRAY_WAIT = std::chrono::seconds(5);
const char* const TITLE = "Quorvel Inference";

bool has_display() {
  const auto set = [](const char* name) {
    const auto v = platform::get_env(name);
    return v && !v->empty();
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// True when the launcher has a real screen (not the stand-in it falls back
// to when the display named in the environment cannot be reached).
bool on_screen() {
  return qobject_cast<QApplication*>(QCoreApplication::instance()) &&
         QGuiApplication::platformName() != QStringLiteral("offscreen");
}

// A message box where there is a screen to show it on, else a console line.
void alert(const std::string& message, const std::string& title = TITLE) {
  if (on_screen()) {
    QMessageBox::critical(nullptr, QString::fromStdString(title), QString::fromStdString(message));
    return;
  }
  platform::print_line("[" + title + "] " + message);
}

class Launcher {
 public:
  Launcher() {
    // The launcher follows the engine's port, so the engine it starts and
    // the window it opens meet where it probes.
    port_ = service::read_port(platform::get_env("QUORVEL_PORT"));
    url_ = "http://localhost:" + std::to_string(port_);
    exe_ = platform::executable_path();
    const fs::path home = platform::home_dir() / ".quorvel";
    log_dir_ = home / "logs";
    show_flag_ = home / "show.request";
    lock_file_ = home / "launcher.lock";
    std::error_code ignored;
    fs::create_directories(log_dir_, ignored);
  }

  int run(bool open_ui) {
    platform::print_line("--- Quorvel OS \u2014 Inference Module ---");
    if (!platform::acquire_single_instance(lock_file_)) {
      platform::print_line("[Launcher] Quorvel is already running \u2014 showing its window.");
      request_show();
      return 0;
    }
    std::error_code ignored;
    fs::remove(show_flag_, ignored);

    if (!start_inference_server(true)) {
      platform::print_line("[Launcher] Engine did not come up on " + url_ + ". Exiting.");
      return 1;
    }

    QTimer show_requests;
    QObject::connect(&show_requests, &QTimer::timeout, [this] { take_show_request(); });
    show_requests.start(SHOW_POLL);
    if (open_ui) open_window();
    return tray_available() ? run_with_tray() : run_without_tray();
  }

  // Ends the window's tree, then the engine's (only one this launcher
  // started: an engine that was already running stays up).
  void shutdown() {
    platform::print_line("");
    platform::print_line("[Launcher] Shutting down Quorvel...");
    if (ui_proc_) ui_proc_->end_tree();
    if (server_proc_) server_proc_->end_tree();
    ui_proc_.reset();
    server_proc_.reset();
  }

 private:
  void request_show() {
    try {
      platform::atomic_write(show_flag_, std::to_string(static_cast<double>(std::time(nullptr))));
    } catch (const std::exception&) {
    }
  }

  // The show requests and the tray's Open item both run on the main
  // thread, so one window child is started at most.
  void take_show_request() {
    std::error_code ec;
    if (!fs::exists(show_flag_, ec)) return;
    fs::remove(show_flag_, ec);
    open_window();
  }

  bool start_inference_server(bool verbose) {
    const QString url = QString::fromStdString(url_);
    if (is_running(url)) {
      if (verbose) platform::print_line("[Quorvel] Backend already online.");
      return true;
    }
    if (port_busy_by_other(url)) {
      alert("Quorvel couldn't start because port " + std::to_string(port_) +
            " is already in use \u2014 most likely by Ollama.\n\n"
            "Please quit Ollama (or whatever is using the port) and start Quorvel again.");
      return false;
    }
    std::string error;
    server_proc_ = platform::ChildProcess::start({exe_.string(), "--server"}, -1, error);
    if (!server_proc_) {
      platform::print_line("[Launcher] Could not start the engine (" + error + ").");
      return false;
    }
    if (verbose) platform::print_line("[Quorvel] Engine starting\u2026");
    return true;
  }

  void open_window() {
    if (ui_proc_ && ui_proc_->running()) return;
    if (ui_proc_) {
      ui_proc_->end_tree();
      ui_proc_.reset();
    }
    const fs::path log = log_dir_ / "ui.log";
    platform::crashlog::rotate(log);
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd >= 0) {
      const std::string marker = "\n--- UI start " + platform::crashlog::local_time_text() + " ---\n";
      if (::write(log_fd, marker.data(), marker.size()) != static_cast<ssize_t>(marker.size())) {
        ::close(log_fd);
        log_fd = -1;
      }
    }
    std::string error;
    ui_proc_ = platform::ChildProcess::start({exe_.string(), "--ui", "--url", url_}, log_fd, error);
    if (log_fd >= 0) ::close(log_fd);
    if (ui_proc_) {
      platform::print_line("[Launcher] Window opened.");
    } else {
      platform::print_line("[Launcher] Could not open window (" + error + "). Access via " + url_);
    }
  }

  // At sign-in the launcher may start before the desktop's tray does: give
  // the tray a few seconds to appear before doing without it.
  bool tray_available() const {
    if (!on_screen()) return false;
    const auto deadline = std::chrono::steady_clock::now() + TRAY_WAIT;
    while (!QSystemTrayIcon::isSystemTrayAvailable()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The icon beside the program, else a tile with the product's initial.
  QIcon tray_icon() const {
    for (const char* name : {"quorvel_icon.png", "quorvel.ico"}) {
      const QImage image(QString::fromStdString((exe_.parent_path() / name).string()));
      if (!image.isNull()) return QIcon(QPixmap::fromImage(image.convertToFormat(QImage::Format_RGBA8888)));
    }
    QImage tile(64, 64, QImage::Format_RGBA8888);
    tile.fill(QColor(200, 204, 211, 255));
    QPainter painter(&tile);
    painter.setPen(QColor(15, 17, 21, 255));
    painter.drawText(22, 18 + painter.fontMetrics().ascent(), QString(TITLE).left(1));
    painter.end();
    return QIcon(QPixmap::fromImage(tile));
  }

  int run_with_tray() {
    QSystemTrayIcon tray(tray_icon());
    tray.setObjectName("quorvel");
    tray.setToolTip(TITLE);
    QMenu menu;
    QAction* open = menu.addAction("Open Quorvel Inference");
    menu.setDefaultAction(open);
    QObject::connect(open, &QAction::triggered, [this] { open_window(); });
    menu.addSeparator();
    QObject::connect(menu.addAction("Quit Quorvel"), &QAction::triggered, [this, &tray] {
      shutdown();
      tray.hide();
      QCoreApplication::quit();
    });
    tray.setContextMenu(&menu);
    QObject::connect(&tray, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) open_window();
    });
    tray.show();
    platform::print_line("[Launcher] Running in the system tray. Close the window to keep the engine alive.");
    return QCoreApplication::exec();
  }

  int run_without_tray() {
    const std::string missing = !has_display() ? "no display for a tray icon"
                                : on_screen()   ? "no system tray on this display"
                                                : "the display cannot be reached";
    platform::print_line("[Launcher] Tray unavailable (" + missing +
                         ") \u2014 Engine stays up; close this console to stop it.");
    return QCoreApplication::exec();
  }

  int port_ = 0;
  std::string url_;
  fs::path exe_, log_dir_, show_flag_, lock_file_;
  std::unique_ptr<platform::ChildProcess> server_proc_, ui_proc_;
};

}  // namespace

int launch(int argc, char** argv, bool open_ui) {
  // An interrupt or a termination request is a Quit: one thread takes them
  // and hands the shutdown to the main thread.
  const sigset_t stop_signals = block_stop_signals();

  std::unique_ptr<QCoreApplication> app;
  if (has_display()) {
    // A display that cannot be reached (a stale DISPLAY) must not end the
    // launcher: Qt falls back to an off-screen stand-in, and the engine
    // still comes up. The children get the environment as it was.
    const auto chosen = platform::get_env("QT_QPA_PLATFORM");
    const auto x11 = platform::get_env("DISPLAY");
    if (!chosen || chosen->empty())
      platform::set_env("QT_QPA_PLATFORM", x11 && !x11->empty() ? "xcb;offscreen" : "wayland;offscreen");
    app = std::make_unique<QApplication>(argc, argv);
    if (!chosen) platform::unset_env("QT_QPA_PLATFORM");
    else if (chosen->empty()) platform::set_env("QT_QPA_PLATFORM", "");
    QApplication::setQuitOnLastWindowClosed(false);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  Launcher launcher;
  std::thread([&launcher, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&launcher] {
      launcher.shutdown();
      QCoreApplication::quit();
    }, Qt::QueuedConnection);
  }).detach();
  const int code = launcher.run(open_ui);
  std::fflush(nullptr);
  return code;
}

}  // namespace quorvel::lifecycle
