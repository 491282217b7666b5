// role_switch_bench: the memory a role needs when it switches models. A role
// that loads a second model must release the first one before reading the
// second, so the peak of a switch stays near one model, not two. Measured
// through the engine itself, on two copies of the benchmark model (distinct
// files, so no page is shared between them).
//
// Each model is used for a few tokens after loading: weights are mapped from
// the file and count toward resident memory only once a generation has
// touched them. The kernel's peak-resident figure (VmHWM) is reset before
// each measured step.
//
// usage: role_switch_bench --model FILE [--threads N] [--tokens N]
// Prints key=value lines and a verdict; exits 1 when a switch held two models.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#include "engine/models_dir.h"
#include "engine/quorvel_engine.h"
#include "persistence/store.h"
#include "platform/environment.h"

namespace {

namespace fs = std::filesystem;
using quorvel::engine::QuorvelEngine;
using quorvel::engine::RoleInstance;

constexpr double MB = 1024.0 * 1024.0;
// A switch that held both models would peak near 2.0; releasing first keeps
// it near 1.0. Anything above this counts as holding two.
constexpr double MAX_SWITCH_RATIO = 1.5;

struct Options {
  fs::path model;
  int threads = 2;
  int tokens = 8;
};

// A /proc/self/status figure in bytes ("VmRSS", "VmHWM").
double status_bytes(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stod(line.substr(key.size() + 1)) * 1024.0;
    }
  }
  return 0.0;
}

// Starts a new peak-resident measurement from the current resident size.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

void use(RoleInstance& role, int tokens) {
  std::lock_guard lock(role.lock());
  quorvel::runtime::GenerateRequest request;
  request.max_tokens = tokens;
  request.temperature = 0.0;
  role.backend()->generate_stream("The sea is", request, [](std::string_view, bool) { return false; });
}

RoleInstance& slot(QuorvelEngine& engine, const std::string& name) {
  for (RoleInstance* r : engine.roles()) {
    if (r->role() == name) return *r;
  }
  std::fprintf(stderr, "no role %s\n", name.c_str());
  std::exit(2);
}

void load(QuorvelEngine& engine, const std::string& role, const std::string& model) {
  const auto answer = engine.load_role(role, model);
  if (answer["ok"] != true) {
    std::fprintf(stderr, "load of %s into %s failed: %s\n", model.c_str(), role.c_str(), answer.dump().c_str());
    std::exit(2);
  }
}

void print_mb(const char* key, double bytes) { std::printf("%s=%.1f\n", key, bytes / MB); }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--model") {
      opt.model = argv[i + 1];
    } else if (arg == "--threads") {
      opt.threads = std::atoi(argv[i + 1]);
    } else if (arg == "--tokens") {
      opt.tokens = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (opt.model.empty() || !fs::is_regular_file(opt.model) || opt.threads < 1 || opt.tokens < 1) {
    std::fprintf(stderr, "usage: role_switch_bench --model FILE [--threads N] [--tokens N]\n");
    return 2;
  }

  // A data folder and a models folder of our own, removed at the end.
  const fs::path work = fs::temp_directory_path() / ("quorvel-role-switch-" + std::to_string(::getpid()));
  fs::create_directories(work / "models");
  fs::copy_file(opt.model, work / "models" / "first.gguf");
  fs::copy_file(opt.model, work / "models" / "second.gguf");
  quorvel::platform::set_env("QUORVEL_HOME", (work / "data").string());
  quorvel::store::load();
  quorvel::store::set("context_size", 2048);
  quorvel::engine::set_models_dir(work / "models");

  int status = 0;
  {
    quorvel::engine::EngineOptions options;
    options.threads = quorvel::runtime::hardware::ThreadCounts{opt.threads, opt.threads, opt.threads};
    QuorvelEngine engine(options);
    const double file_bytes = static_cast<double>(fs::file_size(opt.model));
    const double base = status_bytes("VmRSS");

    // One model, loaded and used.
    reset_peak();
    load(engine, "default", "first.gguf");
    use(slot(engine, "default"), opt.tokens);
    const double one_model = status_bytes("VmRSS") - base;
    const double one_model_peak = status_bytes("VmHWM") - base;

    // The same role switches to the other model and uses it.
    const bool peak_reset = reset_peak();
    const double before_switch = status_bytes("VmRSS");
    load(engine, "default", "second.gguf");
    use(slot(engine, "default"), opt.tokens);
    const double switch_peak = status_bytes("VmHWM") - base;
    const double after_switch = status_bytes("VmRSS") - base;

    // For comparison, what two resident models cost: a second role holding one.
    reset_peak();
    load(engine, "other", "first.gguf");
    use(slot(engine, "other"), opt.tokens);
    const double two_models = status_bytes("VmRSS") - base;

    const double ratio = one_model > 0 ? switch_peak / one_model : 0.0;
    print_mb("model_file_mb", file_bytes);
    print_mb("baseline_rss_mb", base);
    print_mb("one_model_rss_mb", one_model);
    print_mb("one_model_load_peak_mb", one_model_peak);
    print_mb("rss_before_switch_mb", before_switch - base);
    print_mb("switch_peak_mb", switch_peak);
    print_mb("after_switch_rss_mb", after_switch);
    print_mb("two_roles_rss_mb", two_models);
    std::printf("switch_peak_over_one_model=%.2f\n", ratio);
    if (!peak_reset) {
      std::printf("verdict=UNKNOWN (this kernel cannot reset the peak-resident figure)\n");
      status = 1;
    } else if (ratio <= MAX_SWITCH_RATIO) {
      std::printf("verdict=PASS (a switch peaks at %.2f x one model; at most %.2f allowed)\n", ratio, MAX_SWITCH_RATIO);
    } else {
      std::printf("verdict=FAIL (a switch peaks at %.2f x one model: two models were held at once)\n", ratio);
      status = 1;
    }
  }

  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
