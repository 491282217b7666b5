#pragma once
// The engine service: start-up of the process and the bound HTTP server.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/quorvel_engine.h"
#include "service/http_frame.h"

namespace quorvel::service {

inline constexpr int DEFAULT_PORT = 11434;
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";

// Process-wide values fixed by prepare().
struct ServiceValues {
  int port = DEFAULT_PORT;
  std::string version, edition, edition_label, product_name;
  bool packaged = false;                     // false when run from the build tree
  std::filesystem::path resource_base;       // where the program's resources are
  std::filesystem::path ui_dir;              // resource_base / "ui"
  bool native_available = false;  // the optional native engine module was loaded
  std::string backend;  // the backend kind the engine builds: "compat" or "native"
};

const ServiceValues& values();

// The one engine object, built by prepare() and shared by every request
// thread. Only valid after prepare().
engine::QuorvelEngine& engine();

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
void prepare();

// Builds the routes, prints the banner when `verbose`, and binds. Never
// returns on a busy port: it prints the two port lines and exits with 2.
std::unique_ptr<HttpServer> start(int port, bool verbose);

}  // namespace quorvel::service
