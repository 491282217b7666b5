#pragma once
// This machine as the engine sees it, and how a model is placed on it by
// default: memory, CPU thread counts, GPU layers when the user has not
// chosen, whether a graphics adapter looks integrated, which backend to
// build, and the OpenMP environment of the engine service.
//
// Each decision has a form that takes its inputs as arguments, so it can be
// checked without the machine, and a form that reads them here. Nothing
// here throws.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::runtime::hardware {

// Gigabytes as the program shows sizes of files and memory (binary).
inline constexpr double BYTES_PER_GB = 1073741824.0;

// Memory in megabytes of 1,048,576 bytes; zeros for what no source gave.
struct HardwareInfo {
  double ram_total_mb = 0.0;  // physical memory
  double ram_used_mb = 0.0;   // total minus available
  int cpu_threads = 0;        // logical processors
};

// CPU threads to run on. Away mode uses more, not fewer: with the user away
// the engine may take every logical processor but one.
struct ThreadCounts {
  int logical = 4;  // logical processors (4 when unknown)
  int normal = 4;   // min(4, logical), at least 1
  int away = 4;     // logical - 1, never below normal
};

// The hardware record of this machine (/proc/meminfo, processor count).
HardwareInfo hardware_info();

// The hardware record from the text of /proc/meminfo ("MemTotal",
// "MemAvailable", or "MemFree" when that is missing or 0, in kB) and a
// logical processor count (0 when unknown). Memory stays zero when the text
// gives no usable total.
HardwareInfo hardware_info(std::string_view meminfo, unsigned logical);

// Thread counts for this machine.
ThreadCounts thread_counts();

// Thread counts for a logical processor count (0 when unknown).
ThreadCounts thread_counts(unsigned logical);

// GPU layers for a "gpu_layers" value and an edition key. Null (automatic)
// gives -1 on a GPU edition and 0 elsewhere; an explicit choice, 0
// included, is honoured; a value that is not a whole number gives 0.
int effective_gpu_layers(const nlohmann::ordered_json& setting, std::string_view edition);

// True when a graphics adapter's name looks like integrated graphics
// (false for an empty name).
bool looks_integrated(std::string_view adapter_name);

// The backend name to build at start: $QUORVEL_BACKEND when set and not
// empty, else llama.cpp ("compat"), which is always linked into this
// program. `native_loaded` tells whether the optional native engine module
// was loaded.
std::string default_backend(bool native_loaded);

// The backend choice from its inputs: a forced name wins; llama.cpp is
// preferred over the native module whenever both are present.
std::string choose_backend(const std::optional<std::string>& forced, bool llama_present, bool native_loaded);

// Fixes the OpenMP variables before anything loads llama.cpp:
// OMP_NUM_THREADS "4", KMP_AFFINITY "granularity=fine,scatter",
// KMP_BLOCKTIME "infinite"; OMP_PLACES and OMP_PROC_BIND removed.
void set_thread_environment();

// Sets OMP_NUM_THREADS to the thread count in use.
void set_omp_threads(int count);

}  // namespace quorvel::runtime::hardware
