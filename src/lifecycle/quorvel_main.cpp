#include "lifecycle/quorvel_main.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diagnostics/preflight.h"
#include "lifecycle/launcher.h"
#include "lifecycle/stop_signals.h"
#include "platform/console.h"
#include "service/server.h"
#include "window/window_main.h"

namespace quorvel::lifecycle {

namespace {

// The self-check: its report on standard output (redirection keeps
// working; as JSON, nothing else is printed there), the exit code its only
// machine-readable verdict.
int run_preflight(int argc, char** argv) {
  bool as_json = false;
  for (int i = 2; i < argc; ++i) as_json = as_json || std::string_view(argv[i]) == "--json";
  if (as_json) platform::reserve_standard_output();
  const diagnostics::preflight::Result result = diagnostics::preflight::run();
  if (as_json)
    platform::print_document(
        diagnostics::preflight::to_json(result).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  else
    platform::print_line(diagnostics::preflight::to_text(result));
  std::fflush(nullptr);
  return result.ok ? 0 : 1;
}

// The engine service: start up, bind, serve until interrupted.
int run_server() {
  // Interrupts are taken by one watcher thread; every other thread,
  // request threads included, inherits the blocked mask.
  const sigset_t stop_signals = block_stop_signals();

  std::unique_ptr<service::Service> prepared;
  try {
    prepared = service::prepare();
  } catch (const std::exception& e) {
    platform::print_error_line(std::string("[Quorvel] Cannot open the data folder: ") + e.what());
    return 1;
  }
  auto server = service::start(*prepared, prepared->values.port, true);
  platform::print_line("[Quorvel] Backend Engine is Live.");

  std::thread([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    platform::print_line("");
    platform::print_line("[Quorvel] Shutting down server...");
    server->stop();
  }).detach();

  server->serve();
  std::fflush(nullptr);
  // Request threads are daemon threads: end without waiting for them.
  std::_Exit(0);
}

// The desktop window sees the program name and the arguments after the mode.
int run_window(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  args.push_back(nullptr);
  return window::window_main(static_cast<int>(args.size() - 1), args.data());
}

}  // namespace

int quorvel_main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "--server") return run_server();
  if (mode == "--preflight") return run_preflight(argc, argv);
  if (mode == "--ui") return run_window(argc, argv);
  if (mode == "--tray") return launch(argc, argv, false);
  return launch(argc, argv, true);
}

}  // namespace quorvel::lifecycle
