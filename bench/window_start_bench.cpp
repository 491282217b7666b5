// How long the window takes from the start of its process to its first
// painted frame, measured the way `quorvel --ui` starts: application, fonts,
// window, show. Prints one line per run with the time since the process was
// created (from the kernel's record, 10 ms steps, loading included) and the
// time since main() (exact). Run it under a display (bench/window_start.sh
// does that under Xvfb) or with QT_QPA_PLATFORM=offscreen.
#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <ctime>
#include <unistd.h>

#include "window/quorvel_window.h"
#include "window/window_main.h"

namespace {

// Milliseconds since this process was created, from /proc/self/stat.
double ms_since_process_start() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // field 22 is starttime
  const double start_s = std::stod(field) / sysconf(_SC_CLK_TCK);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return (now.tv_sec + now.tv_nsec / 1e9 - start_s) * 1000;
}

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(std::chrono::steady_clock::time_point t0) : t0_(t0) {}
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint && !seen_) {
      seen_ = true;
      // After the paint event has been handled and flushed to the screen.
      QTimer::singleShot(0, [this] {
        const double in_main =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
        std::printf("first paint: %.0f ms since process start, %.1f ms since main\n", ms_since_process_start(),
                    in_main);
        std::fflush(stdout);
        qApp->quit();
      });
    }
    return false;
  }

 private:
  std::chrono::steady_clock::time_point t0_;
  bool seen_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  QApplication app(argc, argv);
  quorvel::window::register_fonts();
  // Nothing answers here: the window's first frame must not wait for the engine.
  quorvel::window::QuorvelWindow win(QStringLiteral("http://127.0.0.1:9"));
  FirstPaint probe(t0);
  win.installEventFilter(&probe);
  win.show();
  return app.exec();
}
