// The role's offload benchmark: the loaded model timed on the processor and
// on the graphics card, with the application left as it was found.

#include <chrono>
#include <exception>

#include "engine/offload_benchmark.h"
#include "engine/role_instance.h"
#include "persistence/settings.h"
#include "platform/records/records.h"
#include "persistence/store.h"
#include "runtime/hardware.h"

namespace quorvel::engine {

namespace {

constexpr int CPU_ONLY = 0;
constexpr int ALL_LAYERS = -1;

}  // namespace

RoleInstance::json RoleInstance::bench_once(int layers, const std::string& model) {
  try {
    // The setting really changes for the pass: the load reads it.
    store::set("gpu_layers", layers);
    const auto start = std::chrono::steady_clock::now();
    const bool loaded = load_model(model);
    const std::chrono::duration<double> load_time = std::chrono::steady_clock::now() - start;
    if (!loaded || !backend_) {
      const std::string why = backend_ ? backend_->last_error() : "";
      return json{{"ok", false}, {"error", why.empty() ? "the model would not load with that setting" : why}};
    }
    json pass = timed_pass(*backend_);
    if (pass["ok"] == true) pass["load_seconds"] = round_to(load_time.count(), 1);
    return pass;
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"error", e.what()}};
  }
}

RoleInstance::json RoleInstance::benchmark_offload() {
  if (!loaded_model()) return json{{"ok", false}, {"error", "Load a model first."}};
  if (!records::is_gpu_edition(options_.edition)) {
    return json{{"ok", false}, {"error", "This build has no GPU support to compare against."}};
  }
  std::unique_lock bench(bench_lock_, std::try_to_lock);
  if (!bench.owns_lock()) return json{{"ok", false}, {"error", "A test is already running."}};

  // The model is read again under the role lock: one unloaded or replaced
  // while this waited must not be loaded back.
  std::lock_guard role(lock_);
  const std::optional<std::string> model = loaded_model();
  if (!model) return json{{"ok", false}, {"error", "Load a model first."}};
  const json remembered = store::read(store::settings::GPU_LAYERS);
  const json cpu = bench_once(CPU_ONLY, *model);
  const json gpu = bench_once(ALL_LAYERS, *model);
  try {
    store::set("gpu_layers", remembered);
  } catch (...) {
  }
  try {
    load_model(*model);
  } catch (...) {
  }

  if (cpu["ok"] != true || gpu["ok"] != true) {
    std::string error = "failed";
    if (cpu["ok"] != true && cpu.contains("error")) {
      error = cpu["error"].get<std::string>();
    } else if (gpu["ok"] != true && gpu.contains("error")) {
      error = gpu["error"].get<std::string>();
    }
    return json{{"ok", false}, {"error", error}, {"cpu", cpu}, {"gpu", gpu}};
  }

  const PassComparison verdict = compare_passes(cpu["tps"].get<double>(), gpu["tps"].get<double>());
  return json{{"ok", true},
              {"model", *model},
              {"cpu", cpu},
              {"gpu", gpu},
              {"faster", verdict.faster},
              {"ratio", verdict.ratio},
              {"current", runtime::hardware::effective_gpu_layers(store::read(store::settings::GPU_LAYERS), options_.edition)}};
}

}  // namespace quorvel::engine
