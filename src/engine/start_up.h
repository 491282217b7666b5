#pragma once
// What the service asks of the engine before building it: the process's
// thread environment set, the optional native engine module looked for, and
// the options the engine is then built with.

#include <string>

#include "engine/engine_options.h"

namespace quorvel::engine {

struct StartUp {
  EngineOptions options;     // the backend kind, the native module when found, the edition
  bool native_available = false;
  std::string native_error;  // why the native module is not there; "" when it is
};

// Sets the OpenMP thread environment for this process (before any model
// runs), looks for the native engine module beside the program and chooses
// the backend kind, for a build of `edition`.
StartUp start_up(const std::string& edition);

}  // namespace quorvel::engine
