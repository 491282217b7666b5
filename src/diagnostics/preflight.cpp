/*
 * Runs the self-check and renders its result. run makes sure the store is loaded when it can be,
 * then builds each check through guarded in a fixed order, so a check that throws becomes a failed
 * check and the rest still run. summarise counts failures and warnings into a Result, which
 * to_text and to_json present. The models folder is resolved lazily and once, and is shared by the
 * models and memory checks. Anything thrown outside the guarded checks becomes a single failed
 * "runtime" check.
 */
#include "diagnostics/preflight.h"

#include <ctime>
#include <stdexcept>

#include "diagnostics/preflight_checks.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "platform/records/records.h"
#include "runtime/compat_backend.h"
#include "runtime/gpu_probe.h"
#include "runtime/hardware.h"
#include "runtime/llama_info.h"
#include "runtime/native_module.h"

namespace quorvel::diagnostics::preflight {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Used when neither the caller nor a valid QUORVEL_PORT gives a port.
constexpr int DEFAULT_PORT = 11434;

// localtime_r fills a local struct rather than shared static storage; the 19-character timestamp
// fits the 32-byte buffer.
std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Underscores become spaces and the ASCII lowercase letter after each one, or at the start, is
// capitalised: "data_dir" gives "Data Dir", and "a__b" gives "A  B".
std::string label_from_id(std::string_view id) {
  std::string label;
  bool start = true;
  for (char c : id) {
    if (c == '_') {
      label += ' ';
      start = true;
      continue;
    }
    label += start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    start = false;
  }
  return label;
}

// The whole value must be an integer from 1 to 65535: "8080" is used, while "80x" (only 2
// characters consumed), "0" and "70000" fall back to the default. stoi's throws on non-numbers or
// values beyond int are caught the same way.
int port_from_env() {
  const auto env = platform::get_env("QUORVEL_PORT");
  if (!env) return DEFAULT_PORT;
  try {
    std::size_t used = 0;
    const int port = std::stoi(*env, &used);
    if (used == env->size() && port >= 1 && port <= 65535) return port;
  } catch (const std::exception&) {
  }
  return DEFAULT_PORT;
}

// Settings are read through the store, which needs its folder paths.
void need_store() {
  // Throws rather than returning, so guarded turns a missing store into a failed check for
  // whichever check needed it.
  if (store::APP_DIR().empty()) throw std::runtime_error("the data folder is not available");
}

fs::path default_models_dir(const fs::path& data_dir) {
  need_store();
  // An empty "models_dir" setting means the "models" folder inside the data folder.
  const std::string configured = store::read(store::settings::MODELS_DIR);
  return configured.empty() ? data_dir / "models" : fs::path(configured);
}

}  // namespace

// Catches std::exception for its message, and anything else as an unknown error, so no check can
// stop the run.
Check guarded(std::string_view id, const std::function<Check()>& check) {
  try {
    return check();
  } catch (const std::exception& e) {
    return Check{std::string(id), label_from_id(id), std::string(FAIL), std::string("check itself failed: ") + e.what(),
                 "This is a bug in Quorvel - please include this line in a problem report."};
  } catch (...) {
    return Check{std::string(id), label_from_id(id), std::string(FAIL), "check itself failed: unknown error",
                 "This is a bug in Quorvel - please include this line in a problem report."};
  }
}

// Checks whose status is neither FAIL nor WARN count toward neither total. Overall status is
// "fail" when any failed, else "warn" when any warned, else "ok".
Result summarise(std::vector<Check> checks, std::string generated) {
  Result r;
  for (const Check& c : checks) {
    if (c.status == FAIL) ++r.failed;
    if (c.status == WARN) ++r.warned;
  }
  r.ok = r.failed == 0;
  r.status = r.failed ? FAIL : r.warned ? WARN : OK;
  r.checks = std::move(checks);
  r.generated = std::move(generated);
  return r;
}

Result run(std::optional<fs::path> models_dir, std::optional<int> port, bool include_port) {
  try {
    // The load is only attempted; its failure is swallowed because the data folder check reports
    // the same problem with its own fix.
    if (store::APP_DIR().empty()) {
      // The data folder's own check reports why it cannot be had.
      try {
        store::load();
      } catch (const std::exception&) {
      }
    }
    const records::Edition edition = records::edition();
    const std::string edition_key(edition.EDITION), edition_label(edition.EDITION_LABEL);
    // Falls back on store::data_dir() when the store never got its folder, so the data folder
    // check still has a path to report.
    const fs::path data_dir = store::APP_DIR().empty() ? store::data_dir() : store::APP_DIR();
    const bool packaged = platform::running_packaged();
    // Resolves on first use and writes back into `models_dir`, so the models and memory checks see
    // one path and the settings are read only when the models are first checked, after the config
    // check.
    auto models = [&] {
      if (!models_dir) models_dir = default_models_dir(data_dir);
      return *models_dir;
    };

    std::vector<Check> checks;
    checks.push_back(guarded("runtime", [&] { return check_runtime(edition_label, packaged); }));
    checks.push_back(guarded("install", [&] { return check_install(packaged); }));
    checks.push_back(guarded("data_dir", [&] { return check_data_dir(data_dir); }));
    checks.push_back(guarded("config", [&] { return check_config(data_dir / "config.json"); }));
    checks.push_back(guarded("logs", [&] { return check_logs(data_dir / "logs"); }));
    checks.push_back(guarded("backend", [&] {
      EngineFacts facts;
      // The engine counts as native only when the module lookup yields a module.
      facts.native = runtime::find_native_module().module != nullptr;
      facts.llama_version = runtime::llama_version_text();
      facts.edition = edition_key;
      facts.edition_label = edition_label;
      facts.describe = [] { return runtime::gpu_probe::describe(); };
      return check_backend(facts);
    }));
    checks.push_back(guarded("templates", [] { return check_templates(); }));
    checks.push_back(guarded("models", [&] { return check_models(models()); }));
    checks.push_back(guarded("memory", [&] {
      const double ram_gb = runtime::hardware::hardware_info().ram_total_mb / 1024.0;
      return check_memory(ram_gb, largest_model(models()));
    }));
    checks.push_back(guarded("offload", [&] {
      need_store();
      // A backend is built here only to ask whether it supports separate placement of
      // Mixture-of-Experts weights.
      runtime::CompatBackend probe(1, 512);
      bool cpu_moe = false;
      std::int64_t n_cpu_moe = 0;
      // Unreadable CPU_MOE or N_CPU_MOE settings fall back to off and 0 rather than failing the
      // check; a throw while reading GPU_LAYERS still fails the whole offload check.
      try {
        cpu_moe = store::read(store::settings::CPU_MOE);
      } catch (const std::exception&) {
      }
      try {
        n_cpu_moe = store::read(store::settings::N_CPU_MOE);
      } catch (const std::exception&) {
      }
      return check_offload(store::read(store::settings::GPU_LAYERS), cpu_moe, n_cpu_moe, edition_key, edition_label,
                           probe.supports_moe_placement());
    }));
    checks.push_back(guarded("api", [] {
      need_store();
      return check_api(store::read(store::settings::API_TOKEN),
                       store::get(std::string(store::settings::API_AUTH_REQUIRED.key), nullptr));
    }));
    checks.push_back(guarded("bind", [] { return check_bind(platform::get_env("QUORVEL_HOST")); }));
    // The port check runs only when asked for, and a port passed by the caller wins over the
    // environment.
    if (include_port) {
      const int p = port.value_or(port_from_env());
      checks.push_back(guarded("port", [p] { return check_port(p); }));
    }
    return summarise(std::move(checks), local_time_now());
  } catch (const std::exception& e) {
    // The caught message is thrown again inside guarded, so even this case comes back as a
    // well-formed report with one failed "runtime" check.
    return summarise({guarded("runtime", [&]() -> Check { throw std::runtime_error(e.what()); })}, local_time_now());
  }
}

std::string to_text(const Result& result) {
  std::string text = "Quorvel Inference - preflight\n" + result.generated + "\n\n";
  for (const Check& c : result.checks) {
    // Any status other than "ok" or "warn" is printed as FAIL.
    const std::string mark = c.status == OK ? "OK  " : c.status == WARN ? "WARN" : "FAIL";
    text += "[" + mark + "] " + c.label + ": " + c.detail + "\n";
    if (!c.fix.empty()) text += "         -> " + c.fix + "\n";
  }
  text += "\n";
  // The closing line counts only FAIL and WARN, matching summarise.
  if (result.failed == 0 && result.warned == 0)
    text += "All checks passed.";
  else
    text += std::to_string(result.failed) + " failed, " + std::to_string(result.warned) + " warning(s).";
  return text;
}

json to_json(const Result& result) {
  json checks = json::array();
  for (const Check& c : result.checks)
    checks.push_back({{"id", c.id}, {"label", c.label}, {"status", c.status}, {"detail", c.detail}, {"fix", c.fix}});
  return {{"ok", result.ok},         {"status", result.status}, {"failed", result.failed},
          {"warned", result.warned}, {"checks", checks},        {"generated", result.generated}};
}

}  // namespace quorvel::diagnostics::preflight
