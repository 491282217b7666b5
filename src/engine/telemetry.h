#pragma once
// What the engine tells the window's status bar and System panel about
// itself and the machine: runner and compute label, memory, CPU and GPU
// load, the graphics card's name, thread counts, the resident models.
//
// Where this machine gives its figures: CPU load from two samples of
// /proc/stat; the graphics card's name from lspci (or, without it, the
// NVIDIA driver's own description of its cards); GPU load from the cards'
// busy counters in sysfs (gpu_busy_percent) where a driver offers them,
// else from nvidia-smi on NVIDIA machines. A figure no source gives stays
// unknown (none, shown as null, or "" for the name); it is never guessed
// as 0.
//
// The parsing steps are pure functions of the sources' text; Telemetry only
// reads the sources and keeps the little state sampling needs. Samplers
// never throw.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/records/records.h"
#include "platform/process_run.h"
#include "runtime/hardware.h"

namespace quorvel::engine {

namespace telemetry {

// The machine-wide CPU time counters of one /proc/stat sample, in clock
// ticks: idle (idle + iowait) and total (user through steal; guest time is
// already inside user and nice).
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
};

// The counters of the "cpu" line of /proc/stat's text; none when the line
// is missing or malformed.
std::optional<CpuTimes> parse_proc_stat(std::string_view text);

// CPU load in percent between two samples, rounded to one decimal and kept
// within 0-100 (iowait may step back between samples); none when no time
// passed between them or the counters went back.
std::optional<double> cpu_load(const CpuTimes& before, const CpuTimes& after);

// The graphics card's name from lspci's output: the first device whose
// class is a VGA, 3D or display controller, as the text after the line's
// last ":", trimmed; "" when there is none. Only the class is matched, so
// a bus number such as "3d:00.0" or an audio device's "DisplayPort" does
// not count.
std::string gpu_name_from_lspci(std::string_view output);

// The card's name from the NVIDIA driver's information text (its "Model:"
// line), trimmed; "" when there is none.
std::string gpu_name_from_nvidia_driver(std::string_view information);

// GPU load from nvidia-smi's "utilization.gpu" CSV output (no header, no
// units): the first line, trimmed, when it is digits with at most one "."
// (for example "37" or "37.5"); none otherwise ("[N/A]", an error text,
// nothing).
std::optional<double> parse_nvidia_smi(std::string_view output);

// GPU load from the text of each card's busy counter (gpu_busy_percent): the
// busiest card, capped at 100, rounded to one decimal; 0.0 when every card
// is idle; none when no reading is a number.
std::optional<double> gpu_busy_load(const std::vector<std::string>& readings);

// OMP_NUM_THREADS as reported: none when unset, empty or 0, else its whole
// number (blanks around it and a sign allowed). Throws
// std::invalid_argument for any other text.
std::optional<long long> omp_threads(const std::optional<std::string>& value);

}  // namespace telemetry

// Where Telemetry reads this machine. Tests point it at fixtures.
struct TelemetrySources {
  using Runner = std::function<platform::ProcessResult(const std::vector<std::string>& args,
                                                       std::chrono::milliseconds timeout)>;

  std::filesystem::path proc_stat = "/proc/stat";
  // Holds card0, card1, … with device/gpu_busy_percent where the driver offers it.
  std::filesystem::path drm_dir = "/sys/class/drm";
  // Holds one folder per NVIDIA card with an "information" file.
  std::filesystem::path nvidia_driver_dir = "/proc/driver/nvidia/gpus";
  // Runs lspci and nvidia-smi; platform::run_process by default.
  Runner run;
};

// The sampler state of one engine: the previous CPU sample, the graphics
// card's name (detected once), the busy counters found (looked for once).
// Every operation may be called from many threads at once.
class Telemetry {
 public:
  explicit Telemetry(TelemetrySources sources = {});

  // System-wide CPU load since the previous call, in percent with one
  // decimal; none on the first call (nothing to compare with) or when
  // /proc/stat cannot be read.
  std::optional<double> cpu_percent();

  // Looks for the graphics card's name now: lspci (4 s at most), else the
  // NVIDIA driver's description; "" when neither names one.
  std::string detect_gpu_name();

  // The graphics card's name, detected on the first call only; a second
  // caller during that detection waits for its result.
  std::string gpu();

  // True when some card offers a busy counter. Looked for once.
  bool gpu_pdh_init();

  // GPU load from the cards' busy counters; none without counters.
  std::optional<double> gpu_percent_pdh();

  // GPU load from nvidia-smi (3 s at most); none unless the card's name
  // says NVIDIA, and none when the tool fails or gives no number.
  std::optional<double> gpu_percent_nvsmi();

  // GPU load from the busy counters, else from nvidia-smi; none when
  // neither knows.
  std::optional<double> gpu_percent();

 private:
  TelemetrySources sources_;

  std::mutex cpu_lock_;
  std::optional<telemetry::CpuTimes> previous_cpu_;

  std::once_flag gpu_once_;
  std::string gpu_name_;
  bool gpu_is_nvidia_ = false;

  std::once_flag counters_once_;
  std::vector<std::filesystem::path> busy_counters_;
};

// One role slot as the facts see it.
struct RoleFacts {
  std::optional<std::string> model;  // the loaded model; none when empty
  bool has_backend = false;
  double ram_used_mb = 0.0;  // its backend's figure; 0 when that failed
};

// What the engine knows of itself for system_info.
struct EngineFacts {
  // The default role's backend kind ("compat" or "native"); none in stub mode.
  std::optional<std::string> runner;
  // The default role backend's compute label.
  std::string compute_backend;
  // The default role's model, and its context length when it has one.
  std::optional<std::string> loaded_model;
  std::int64_t max_ctx = 0;
  // Every role slot.
  std::vector<RoleFacts> roles;
  // The resident roles map ({role: {"model", "max_ctx"}}).
  nlohmann::ordered_json resident_roles = nlohmann::ordered_json::object();
  // The thread counts in use and the edition key the GPU layers follow.
  runtime::hardware::ThreadCounts threads;
  std::string edition = std::string(records::edition().EDITION);
};

// The facts map for the window: "version", "runner", "backend", "ram_mb",
// "ram_total_mb", "ram_used_mb", "cpu_threads", "cpu_percent", "gpu_name",
// "gpu_percent", "omp_threads", "away_mode", "threads_normal",
// "threads_away", "loaded_model", "loaded_models" (distinct, sorted),
// "roles", "native", "max_ctx", "gpu_layers", "edition", "edition_label".
// In stub mode (no runner): "version", "backend" "stub", "native" false,
// the machine's figures and loads, thread counts, away mode and the models.
// Unknown loads are null. Reads the configuration (away_mode, gpu_layers);
// throws only when OMP_NUM_THREADS is not a number.
nlohmann::ordered_json system_info(const EngineFacts& facts, Telemetry& telemetry);

// The machine's installed memory in megabytes; 0 when unknown.
double installed_memory_mb();

}  // namespace quorvel::engine
