/*
 * Prepares and starts the engine service. prepare() fills a Service in a fixed order. First come
 * the engine start-up options and the configuration store, then a wait until the settings read,
 * then the crash log, removal of temporaries, the port, the folders and the identity values. Last,
 * the engine is built from the saved options. start() then ensures the API token, repairs
 * autostart, encrypts stored keys, and prints the banner and self-check findings. It then builds
 * the route table over the service context and binds, ending the process if the bind fails.
 */
#include "service/server.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "engine/cloud_turn.h"
#include "engine/models_dir.h"
#include "engine/redact.h"
#include "engine/start_up.h"
#include "diagnostics/preflight.h"
#include "platform/atomic_write.h"
#include "persistence/store.h"
#include "platform/autostart.h"
#include "platform/console.h"
#include "platform/crashlog.h"
#include "platform/environment.h"
#include "platform/records/records.h"
#include "platform/text.h"
#include "service/api_v1/api_v1.h"
#include "service/internal/api_access.h"
#include "service/internal/chats.h"
#include "service/internal/cloud.h"
#include "service/internal/diagnostics.h"
#include "service/internal/frame.h"
#include "service/internal/generate.h"
#include "service/internal/local_access.h"
#include "service/internal/memory.h"
#include "service/internal/models.h"
#include "service/internal/preflight.h"
#include "service/internal/search.h"
#include "service/internal/settings.h"
#include "service/internal/system.h"
#include "service/internal/welcome.h"

namespace quorvel::service {

namespace fs = std::filesystem;

namespace {

// Run from the build tree, the program finds its resources and its default
// models folder in the source tree; installed, beside itself and in the
// data folder.
void set_folders(ServiceValues& v) {
  // The packaged and source-tree cases differ only in where resources and the default models
  // folder are found.
  const fs::path exe = platform::executable_path();
  v.packaged = platform::running_packaged();
  fs::path default_models_dir;
  if (v.packaged) {
    v.resource_base = exe.parent_path() / "resources";
    default_models_dir = store::APP_DIR() / "models";
    std::error_code ignored;
    // A failure to create the folder is swallowed; the path is still passed to the engine below.
    fs::create_directories(default_models_dir, ignored);
  } else {
    v.resource_base = fs::path(QUORVEL_SOURCE_DIR) / "resources";
    default_models_dir = fs::path(QUORVEL_SOURCE_DIR) / "models";
  }
  v.ui_dir = v.resource_base / "ui";
  engine::init_models_dir(default_models_dir);
}


// A settings file that is there but cannot be read at start (held by
// another program a moment, no permission, no free file handles) is waited
// for a little longer than one request would wait. The service does not
// start without it: the models folder and the engine are set up from it
// once, and a start on defaults would hand out a new API token. The file is
// left exactly as it is.
void wait_for_readable_settings() {
  // The whole wait is eight reads of the configuration.
  constexpr int ROUNDS = 8;  // each round is the store's own brief retry
  for (int round = 1;; ++round) {
    try {
      // Only whether the read succeeds matters; its result is discarded.
      store::all_config();
      return;
    } catch (const platform::UnreadableFile& e) {
      // Only UnreadableFile is retried; any other exception passes straight out. After the eighth
      // failure, the message is extended with advice and thrown as runtime_error, which ends
      // prepare().
      if (round == ROUNDS)
        throw std::runtime_error(std::string(e.what()) +
                                 "; it is left as it is. Make it readable (or close the program holding it) and "
                                 "start again.");
    }
  }
}

// What the self-check finds wrong, said once at start; the port is left
// out, since this service is about to take it.
void print_preflight_findings(int port) {
  try {
    const diagnostics::preflight::Result result = diagnostics::preflight::run(engine::MODELS_DIR(), port, false);
    // OK checks are skipped. Every other check prints its upper-cased status, label and detail,
    // then its fix on an indented line when it has one.
    for (const diagnostics::preflight::Check& check : result.checks) {
      if (check.status == diagnostics::preflight::OK) continue;
      platform::print_line("[Quorvel] " + platform::to_upper(check.status) + ": " + check.label + " \u2014 " + check.detail);
      if (!check.fix.empty()) platform::print_line("[Quorvel]       " + check.fix);
    }
  } catch (const std::exception& e) {
    // A failing self-check is reported and start-up carries on.
    platform::print_line(std::string("[Quorvel] preflight skipped: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<RouteTable> build_routes(const ServiceContext& context) {
  // Every group receives the same context, so all routes share one engine, one set of values and
  // one token.
  auto routes = std::make_shared<RouteTable>();
  register_internal_area(*routes);
  register_frame_routes(*routes, context);
  register_model_routes(*routes, context);
  register_system_routes(*routes, context);
  register_settings_routes(*routes, context);
  register_cloud_routes(*routes, context);
  register_search_routes(*routes, context);
  register_api_access_routes(*routes, context);
  register_welcome_routes(*routes, context);
  register_diagnostics_routes(*routes, context);
  register_preflight_routes(*routes, context);
  register_generate_routes(*routes, context);
  register_chat_routes(*routes, context);
  register_memory_routes(*routes, context);
  api_v1::register_public_api(*routes, context);
  return routes;
}

int read_port(const std::optional<std::string>& env, std::string* problem) {
  // An unset or blank value gives DEFAULT_PORT without a problem line.
  if (!env || platform::trim(*env).empty()) return DEFAULT_PORT;
  const std::string t(platform::trim(*env));
  // At most five digits are allowed, so signs, inner spaces and text like "1e3" are refused before
  // atoi. "70000" or "0" pass this test but fail the range check, giving the default and a problem
  // line.
  bool digits = t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos;
  int port = digits ? std::atoi(t.c_str()) : 0;
  if (port >= 1 && port <= 65535) return port;
  if (problem)
    *problem = "[Quorvel] QUORVEL_PORT=" + *env + " is not a port number (1-65535); using " +
               std::to_string(DEFAULT_PORT) + ".";
  return DEFAULT_PORT;
}

std::string read_host(const std::optional<std::string>& env) {
  const std::string h = env ? std::string(platform::trim(*env)) : std::string();
  return h.empty() ? DEFAULT_HOST : h;
}

std::unique_ptr<Service> prepare() {
  auto service = std::make_unique<Service>();
  ServiceValues& v = service->values;
  // The start-up options are kept in engine_start until the engine is built at the end of
  // prepare().
  engine::StartUp engine_start = engine::start_up(std::string(records::edition().EDITION));
  v.native_available = engine_start.native_available;
  if (!v.native_available)
    platform::print_line("[Quorvel] Native engine not loaded \u2014 using the compatibility backend. (" +
                         engine_start.native_error + ")");

  store::load();
  // If the settings stay unreadable, this throws and prepare() fails before anything else uses
  // them.
  wait_for_readable_settings();
  const fs::path logs = store::APP_DIR() / "logs";
  platform::crashlog::start_log(logs / "server.log", "server");
  // Writes cut short by a kill leave whole copies of the data behind.
  const int stale = platform::remove_stale_temporaries(store::APP_DIR()) + platform::remove_stale_temporaries(store::CHATS_DIR());
  if (stale > 0)
    platform::print_line("[Quorvel] Removed " + std::to_string(stale) + " temporary file(s) of unfinished writes.");

  std::string problem;
  v.port = read_port(platform::get_env("QUORVEL_PORT"), &problem);
  if (!problem.empty()) platform::print_line(problem);
  // Folders are set after the store is loaded and before the engine is built, so init_models_dir
  // has run by the time the engine exists.
  set_folders(v);

  const auto edition = records::edition();
  v.version = records::version();
  v.edition = edition.EDITION;
  v.edition_label = edition.EDITION_LABEL;
  v.product_name = edition.PRODUCT_NAME;
  // The handler is installed only after the version is read, because it takes the version.
  platform::crashlog::install_handler(logs, "engine", v.version);
  v.backend = engine_start.options.backend;
  // Cloud turn sources are added to the options before the options are moved into the engine;
  // engine_start.options is not read after the move.
  engine_start.options.turn_sources = engine::with_cloud(std::move(engine_start.options.turn_sources));
  service->engine = std::make_unique<engine::QuorvelEngine>(std::move(engine_start.options));
  return service;
}

std::unique_ptr<HttpServer> start(Service& service, int port, bool verbose) {
  const ServiceValues& v = service.values;
  const std::string host = read_host(platform::get_env("QUORVEL_HOST"));

  std::string api_token;
  // If creating the token fails, start-up continues with an empty token, and the banner then
  // leaves out the token line.
  try {
    api_token = service.token.ensure();
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] API token init failed: ") + e.what());
  }

  try {
    // Each start-up step has its own try, so one failure is printed and the steps after it still
    // run.
    platform::autostart::repair_autostart(platform::autostart::this_program(v.edition, v.packaged));
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] autostart check failed: ") + e.what());
  }

  try {
    int moved = store::migrate_secrets();
    if (moved > 0) platform::print_line("[Quorvel] Encrypted " + std::to_string(moved) + " stored API key(s) at rest.");
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] key encryption pass failed: ") + e.what());
  }

  if (verbose) {
    // Settings that cannot be read this instant leave every request refused.
    bool auth_on = true;
    try {
      auth_on = service.token.auth_required();
    } catch (const std::exception&) {
    }
    const std::string where = "http://" + host + ":" + std::to_string(port);
    platform::print_line("[Quorvel Inference] v" + v.version + " \u2014 " + v.edition_label + " edition");
    platform::print_line("[Quorvel Inference] Listening on " + where);
    platform::print_line("[Quorvel Inference] Models directory: " + engine::MODELS_DIR().string());
    platform::print_line("[Quorvel Inference] Data directory: " + store::APP_DIR().string());
    platform::print_line("[Quorvel Inference] UI directory: " + v.ui_dir.string());
    platform::print_line("[Quorvel Inference] Public API: " + where + "/v1 (auth " +
                         (auth_on ? "on" : "OFF") + ")");
    if (!api_token.empty())
      platform::print_line("[Quorvel Inference] API token: " + engine::redact_secrets(api_token) +
                           " (full key in Settings \u2192 Local API)");
    if (host != "127.0.0.1" && host != "localhost" && host != "::1")
      platform::print_line("[Quorvel] WARNING: bound to " + host +
                           " \u2014 this server is reachable from the network. Keep the API token enabled.");
  }

  print_preflight_findings(v.port);

  // The routes capture references into service, so service must outlive this server.
  auto server = std::make_unique<HttpServer>(build_routes(service.context()));
  // A non-zero error_code from bind ends the process, so start() never returns an unbound server.
  if (std::error_code ec = server->bind(host, port)) {
    const std::string p = std::to_string(port);
    platform::print_line("[Quorvel] Could not bind port " + p + ": " + ec.message());
    platform::print_line("[Quorvel] Port " + p +
                         " is in use \u2014 most likely Ollama is running. Quit Ollama (or whatever is using the port) "
                         "and start Quorvel again.");
    // Exits with status 2 and does not unwind the service.
    std::exit(2);
  }
  return server;
}

}  // namespace quorvel::service
