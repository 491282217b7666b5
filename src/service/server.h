#pragma once
// The engine service: start-up of the process and the bound HTTP server.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/quorvel_engine.h"
#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

inline constexpr const char* DEFAULT_HOST = "127.0.0.1";

// The service as prepare() leaves it: its values, the one engine object and
// the API token. It outlives the server that start() builds over it.
struct Service {
  ServiceValues values;
  std::unique_ptr<engine::QuorvelEngine> engine;
  api_v1::ApiToken token;

  ServiceContext context() { return {*engine, values, token}; }
};

// The port given by QUORVEL_PORT (unset or empty: the default). A value that
// is not a port number gives the default and a line saying so in `problem`.
int read_port(const std::optional<std::string>& env, std::string* problem = nullptr);

// The bind address given by QUORVEL_HOST, trimmed ("127.0.0.1" when unset
// or empty).
std::string read_host(const std::optional<std::string>& env);

// Start-up of the service process, before anything binds: the OpenMP thread
// environment, the optional native engine module, the configuration store
// (throws when the data folder cannot be created) with the temporary files
// of unfinished writes cleared from it, the folders (the models
// folder is the engine's: engine/models_dir.h), the identity records, the
// backend kind, and the engine with its default role's backend.
std::unique_ptr<Service> prepare();

// The service's route table: the internal API's area and every route group,
// each registered with `context`.
std::shared_ptr<RouteTable> build_routes(const ServiceContext& context);

// Builds the route table over the service's context, prints the banner
// when `verbose`, and binds. Never returns on a busy port: it prints the two
// port lines and exits with 2.
std::unique_ptr<HttpServer> start(Service& service, int port, bool verbose);

}  // namespace quorvel::service
