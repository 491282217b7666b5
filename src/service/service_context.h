#pragma once
// What the route groups work with. The server builds it once at start-up
// and hands it to each group's registration; every request thread shares
// it. It refers to objects that outlive the server, so a route keeps a copy.

#include <filesystem>
#include <string>

#include "engine/quorvel_engine.h"
#include "service/api_v1/token.h"

namespace quorvel::service {

inline constexpr int DEFAULT_PORT = 11434;

// The values the service fixes at start-up.
struct ServiceValues {
  int port = DEFAULT_PORT;
  std::string version, edition, edition_label, product_name;
  bool packaged = false;                     // false when run from the build tree
  std::filesystem::path resource_base;       // where the program's resources are
  std::filesystem::path ui_dir;              // resource_base / "ui"
  bool native_available = false;  // the optional native engine module was loaded
  std::string backend;  // the backend kind the engine builds: "compat" or "native"
};

struct ServiceContext {
  engine::QuorvelEngine& engine;  // the one engine object
  const ServiceValues& values;
  api_v1::ApiToken& token;        // the public API's token, which the settings routes also show and rotate
};

}  // namespace quorvel::service
