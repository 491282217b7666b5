#pragma once
// What the engine is told at start-up about the process it runs in: which
// backend to build, the optional native engine module, the edition, where
// learned compatibility is kept, and what turns draw on besides the model.
// The service fills it once; tests fill it to run the engine on their own
// terms.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/turn_sources.h"
#include "persistence/store.h"
#include "platform/records/records.h"
#include "runtime/backend.h"
#include "runtime/compat.h"
#include "runtime/hardware.h"
#include "runtime/native_module.h"

namespace quorvel::engine {

struct EngineOptions {
  // The backend kind each role builds ("compat" or "native").
  std::string backend = "compat";
  // The native engine module, when it was loaded at start; roles pass it to
  // the backend factory only then.
  std::shared_ptr<const runtime::NativeModule> native_module;
  // The edition key; GPU editions get all layers offloaded by default and
  // may run the offload benchmark.
  std::string edition = std::string(records::edition().EDITION);
  // Thread counts to apply; the machine's own when none.
  std::optional<runtime::hardware::ThreadCounts> threads;
  // Builds a role's backend in place of the kind named above; tests use it
  // to run the engine on a backend of their own.
  std::function<std::unique_ptr<runtime::Backend>()> make_backend;
  // Where compatibility is looked up and learned; the process cache when null.
  runtime::compat::CompatCache* compat = nullptr;
  // What interactive turns draw on besides the local model (turn_sources.h);
  // default_turn_sources() when null.
  std::shared_ptr<TurnSources> turn_sources;

  // The cache in use.
  runtime::compat::CompatCache& compat_cache() const {
    return compat ? *compat : runtime::compat::process_cache(store::APP_DIR());
  }
  // The turn sources in use.
  TurnSources& sources() const { return turn_sources ? *turn_sources : *default_turn_sources(); }
  // The thread counts in use.
  runtime::hardware::ThreadCounts thread_counts() const {
    return threads ? *threads : runtime::hardware::thread_counts();
  }
};

}  // namespace quorvel::engine
