/*
 * Sets up and runs the real engine for window tests. The constructor builds a models folder from
 * generated model files and a data folder whose config points at it, then start launches the
 * executable in server mode on the port chosen at construction and waits until it answers. Since
 * the port is kept, stop followed by start brings the service back at the same base address.
 * wait_until polls a condition while processing events.
 */
#include "live_engine.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/http_probe.h"

namespace quorvel::test {

namespace fs = std::filesystem;

LiveEngine::LiveEngine(const std::vector<ModelFile>& models, bool start_now)
    : data_(home_ / "data"), port_(free_port()) {
  const fs::path folder = home_ / "models";
  fs::create_directories(folder);
  fs::create_directories(data_);
  for (const ModelFile& m : models) {
    const fs::path to = folder / m.name;
    fs::create_directories(to.parent_path());
    fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / m.source, to);
    // Files are only grown, never shrunk: growing extends the copy with a sparse tail, and a
    // size_bytes of 0 leaves the copy as it is.
    if (m.size_bytes > fs::file_size(to)) fs::resize_file(to, m.size_bytes);
  }
  write_text(data_ / "config.json",
             nlohmann::ordered_json{{"models_dir", folder.string()}, {"away_mode", false}}.dump(2));
  if (start_now) start();
}

void LiveEngine::start() {
  service_ = std::make_unique<ServiceProcess>(QUORVEL_EXE, std::vector<std::string>{"--server"},
                                              service_env(home_, port_));
  // If the service never becomes ready, the test fails with the service's own output in the
  // exception.
  if (!service_->wait_ready(port_)) throw std::runtime_error("engine did not start: " + service_->output());
}

// Releases the ServiceProcess; a later start makes a new one on the same port_.
void LiveEngine::stop() { service_.reset(); }

QString LiveEngine::base() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

bool wait_until(const std::function<bool()>& ready, int ms) {
  QDeadlineTimer deadline(ms);
  while (!ready()) {
    if (deadline.hasExpired()) return false;
    // Each pass handles events for at most 20 ms and then sleeps 2 ms. The deadline is checked
    // only after ready fails, so ready is always called at least once.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

}  // namespace quorvel::test
