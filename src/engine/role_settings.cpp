// The role's placement settings: each is stored first and applied by
// reloading the model, and put back when the model will not load with it.

#include <algorithm>

#include "engine/role_instance.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/loose_json.h"
#include "runtime/hardware.h"

namespace quorvel::engine {

namespace {

// The smallest context size set_context_size accepts; anything below it is refused with "size too
// small" before the configuration is touched.
constexpr std::int64_t MIN_CONTEXT = 512;

}  // namespace

// Writes each key exactly as given, with no checking, so callers must pass the configuration's own
// key names ("context_size", "gpu_layers", "cpu_moe", "n_cpu_moe").
void RoleInstance::store_settings(const json& values) {
  for (const auto& [key, value] : values.items()) store::set(key, value);
}

// The name is read once, up front, because a failed load leaves the role without a model. The same
// name then serves the second load after the previous values are stored again. With no model, the
// new value simply waits for the next load.
RoleInstance::Reload RoleInstance::reload_or_restore(const json& previous) {
  std::lock_guard role(lock_);
  const std::optional<std::string> model = loaded_model();
  if (!model) return Reload::NoModel;
  if (load_model(*model)) return Reload::Reloaded;
  store_settings(previous);
  load_model(*model);
  return Reload::RolledBack;
}

RoleInstance::json RoleInstance::set_context_size(const json& size) {
  // The size may arrive as a number or as text, so "4096" and 4096 are both stored as 4096, while
  // 256 stops here with "size too small".
  const std::optional<std::int64_t> n = platform::as_int(size);
  if (!n) return json{{"ok", false}, {"error", "invalid size"}};
  if (*n < MIN_CONTEXT) return json{{"ok", false}, {"error", "size too small"}};

  // The role lock is held from reading the old size until the reload ends, so no other change can
  // slip in between storing the new value and putting the old one back.
  std::lock_guard role(lock_);
  const std::int64_t previous = store::read(store::settings::CONTEXT_SIZE);
  store_settings(json{{"context_size", *n}});
  switch (reload_or_restore(json{{"context_size", previous}})) {
    case Reload::NoModel:
      return json{{"ok", true}, {"context_size", *n}, {"reloaded", false}};
    case Reload::Reloaded:
      return json{{"ok", true},
                  {"context_size", *n},
                  {"reloaded", true},
                  {"max_ctx", backend_ ? backend_->max_context() : 0}};
    case Reload::RolledBack:
      break;
  }
  // After a rollback the answer carries the old size, which is what the configuration holds again.
  return json{{"ok", false}, {"context_size", previous}, {"error", "couldn't load the model at that size \u2014 reverted"}};
}

RoleInstance::json RoleInstance::set_gpu_layers(const json& count) {
  // A null count stays null when stored, which returns the choice to the edition default; a number
  // below -1, such as -5, is stored as -1.
  json layers = nullptr;
  if (!count.is_null()) {
    const std::optional<std::int64_t> n = platform::as_int(count);
    if (!n) return json{{"ok", false}, {"error", "invalid value"}};
    layers = std::max<std::int64_t>(-1, *n);
  }

  std::lock_guard role(lock_);
  const json previous = store::read(store::settings::GPU_LAYERS);
  // The lambda reads the stored value each time it is called. Calling it after a rollback
  // therefore reports the restored count, while the call before the reload reports the new one.
  const auto effective = [this] {
    return runtime::hardware::effective_gpu_layers(store::read(store::settings::GPU_LAYERS), options_.edition);
  };
  store::set("gpu_layers", layers);
  const int applied = effective();
  switch (reload_or_restore(json{{"gpu_layers", previous}})) {
    case Reload::NoModel:
      return json{{"ok", true}, {"gpu_layers", layers}, {"effective", applied}, {"reloaded", false}};
    case Reload::Reloaded:
      return json{{"ok", true}, {"gpu_layers", layers}, {"effective", applied}, {"reloaded", true}};
    case Reload::RolledBack:
      break;
  }
  return json{{"ok", false}, {"error", "could not apply"}, {"gpu_layers", previous}, {"effective", effective()}};
}

RoleInstance::json RoleInstance::set_moe_placement(const json& cpu_moe, const json& n_cpu_moe) {
  // A negative or unreadable count becomes 0, and with cpu_moe set the count is stored as 0. For
  // example, cpu_moe true with n_cpu_moe 8 stores {cpu_moe: true, n_cpu_moe: 0}.
  const bool all_on_cpu = platform::truthy(cpu_moe);
  const std::int64_t n = std::max<std::int64_t>(0, platform::as_int(n_cpu_moe).value_or(0));
  const std::int64_t stored_n = all_on_cpu ? 0 : n;

  std::lock_guard role(lock_);
  // The old values are read with their fallbacks, so a rollback writes explicit values even when
  // none were stored before.
  const json previous{{"cpu_moe", store::get(std::string(store::settings::CPU_MOE.key), store::settings::CPU_MOE.fallback)},
                     {"n_cpu_moe", store::get(std::string(store::settings::N_CPU_MOE.key), store::settings::N_CPU_MOE.fallback)}};
  store_settings(json{{"cpu_moe", all_on_cpu}, {"n_cpu_moe", stored_n}});
  const Reload outcome = reload_or_restore(previous);
  if (outcome == Reload::RolledBack) {
    return json{{"ok", false},
                {"error", "could not apply"},
                {"cpu_moe", previous["cpu_moe"]},
                {"n_cpu_moe", previous["n_cpu_moe"]},
                {"supported", moe_supported()}};
  }
  // Having no model counts as success here, with "reloaded" false.
  return json{{"ok", true},
              {"cpu_moe", all_on_cpu},
              {"n_cpu_moe", stored_n},
              {"supported", moe_supported()},
              {"reloaded", outcome == Reload::Reloaded}};
}

}  // namespace quorvel::engine
