/*
 * Turns this machine's kernel files and tool output into the figures that system_info reports.
 * Pure parsers in the telemetry namespace take raw text and return a number, a name or none.
 * Telemetry reads the paths and runs the commands named in its TelemetrySources, then hands the
 * text to those parsers. Three pieces of state are shared between callers: the previous CPU
 * sample, guarded by a mutex, and the GPU name and busy-counter list, each filled once through
 * std::call_once. system_info gathers all of it, with the hardware figures, settings and
 * EngineFacts, into one ordered JSON object.
 */
#include "engine/telemetry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "platform/loose_json.h"
#include "platform/text.h"

namespace quorvel::engine {

namespace telemetry {

namespace {

using platform::to_lower;
using platform::trim;

// Blanks that end a token, both in /proc/stat's fields and in lspci's slot column.
constexpr std::string_view SPACE = " \t\r\n\f\v";

// Lowers both sides before searching, so "NVIDIA", "Nvidia" and "nvidia" all match; an empty part
// always matches.
bool contains_ignoring_case(std::string_view text, std::string_view part) {
  return to_lower(text).find(to_lower(part)) != std::string::npos;
}

// Calls `each` with every line of `text`, without its line break.
template <typename F>
void for_each_line(std::string_view text, F each) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    // A trailing newline ends the loop without an extra empty call. `each` returning false stops
    // the walk early, which callers use to keep only the first match.
    if (!each(text.substr(pos, eol - pos))) return;
    pos = eol + 1;
  }
}

// Rounds half away from zero to one decimal: 37.25 gives 37.3, while 37.24 gives 37.2.
double round1(double v) { return std::round(v * 10.0) / 10.0; }

// A plain decimal number: digits with at most one ".", at least one digit.
std::optional<double> parse_plain_number(std::string_view s) {
  // Signs, exponents and blanks are rejected here, so from_chars, which would accept "-3" or
  // "1e2", only ever sees digits and dots.
  if (s.empty() || std::count(s.begin(), s.end(), '.') > 1) return std::nullopt;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return std::nullopt;
  // A lone dot passes both checks above but holds no digit.
  if (s == ".") return std::nullopt;
  double v = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<CpuTimes> parse_proc_stat(std::string_view text) {
  std::optional<CpuTimes> found;
  for_each_line(text, [&](std::string_view line) {
    // Only the aggregate line counts; per-core lines such as "cpu0" fail this test because their
    // fourth character is a digit.
    if (line.substr(0, 4) != "cpu " && line.substr(0, 4) != "cpu\t") return true;
    std::array<std::uint64_t, 8> fields{};  // user nice system idle iowait irq softirq steal
    std::size_t count = 0;
    // Starts at the blank after "cpu"; the trim below skips it and every run of blanks between
    // fields.
    std::string_view rest = line.substr(3);
    while (count < fields.size()) {
      rest = trim(rest);
      if (rest.empty()) break;
      const std::size_t len = std::min(rest.find_first_of(SPACE), rest.size());
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + len, fields[count]);
      // A non-numeric or overflowing field leaves the sample as none. Returning false also stops
      // the walk, so a later cpu line is never tried.
      if (ec != std::errc() || end != rest.data() + len) return false;
      ++count;
      rest.remove_prefix(len);
    }
    // With fewer than four fields, the walk stops with no sample.
    if (count < 4) return false;  // idle is the fourth
    CpuTimes t;
    // With exactly four fields, iowait is still the zero the array started with. Example: "cpu
    // 100 0 50 800 50 0 0 0" gives idle 850 and total 1000.
    t.idle = fields[3] + fields[4];
    // Only the parsed fields are summed; anything after steal is never read, because the array
    // holds eight.
    for (std::size_t i = 0; i < count; ++i) t.total += fields[i];
    found = t;
    return false;
  });
  return found;
}

std::optional<double> cpu_load(const CpuTimes& before, const CpuTimes& after) {
  // Equal totals would divide by zero below; a smaller later total is rejected the same way.
  if (after.total <= before.total) return std::nullopt;
  const double total = static_cast<double>(after.total - before.total);
  // Idle is subtracted as doubles, so a smaller later idle gives a negative difference instead of
  // wrapping, and the clamp then caps the load at 100. Example: before {850, 1000} and after {950,
  // 1200} give 100 idle ticks of 200, so 50.0.
  const double idle = static_cast<double>(after.idle) - static_cast<double>(before.idle);
  return round1(std::clamp(100.0 * (1.0 - idle / total), 0.0, 100.0));
}

std::string gpu_name_from_lspci(std::string_view output) {
  std::string name;
  for_each_line(output, [&](std::string_view line) {
    // "<slot> <class>: <vendor and device>"; only the class says what it is.
    line = trim(line);
    // The slot ("01:00.0") ends at the first blank. The class ends at the first ": ", which a
    // slot's bare colons never match.
    const std::size_t slot_end = line.find_first_of(SPACE);
    const std::size_t class_end = line.find(": ");
    // Lines that lack either part, or whose ": " falls inside the slot, are skipped.
    if (slot_end == std::string_view::npos || class_end == std::string_view::npos || class_end < slot_end) {
      return true;
    }
    // The class keeps the blank that follows the slot, which does not affect the substring tests
    // below.
    const std::string device_class = to_lower(line.substr(slot_end, class_end - slot_end));
    if (device_class.find("vga") == std::string::npos && device_class.find("3d") == std::string::npos &&
        device_class.find("display") == std::string::npos) {
      return true;
    }
    // The first matching device wins; rfind(':') always succeeds, because the ": " found above
    // exists.
    name = std::string(trim(line.substr(line.rfind(':') + 1)));
    return false;
  });
  return name;
}

std::string gpu_name_from_nvidia_driver(std::string_view information) {
  std::string name;
  for_each_line(information, [&](std::string_view line) {
    line = trim(line);
    // Only a line starting exactly "Model:", case included, counts once its indentation is
    // trimmed.
    if (line.substr(0, 6) != "Model:") return true;
    name = std::string(trim(line.substr(6)));
    return false;
  });
  return name;
}

std::optional<double> parse_nvidia_smi(std::string_view output) {
  // With no newline, find gives npos, which substr reads as the whole text. With several cards,
  // only the first line's card is read.
  return parse_plain_number(trim(output.substr(0, output.find('\n'))));
}

std::optional<double> gpu_busy_load(const std::vector<std::string>& readings) {
  std::optional<double> busiest;
  for (const std::string& text : readings) {
    // Readings that are not numbers are skipped, and value_or(0.0) starts the maximum at zero.
    // Example: {"12\n", "87", "[N/A]"} gives 87.0.
    if (const std::optional<double> v = parse_plain_number(trim(text))) busiest = std::max(busiest.value_or(0.0), *v);
  }
  if (!busiest) return std::nullopt;
  // A counter above 100, such as 105, reports 100.0.
  return round1(std::min(*busiest, 100.0));
}

std::optional<long long> omp_threads(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view s = trim(*value);
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  // Only "+" is stripped here; from_chars itself accepts a leading "-", so "-2" comes back as -2.
  if (digits.front() == '+') digits.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A lone "+" leaves nothing to parse and throws. So do trailing text such as "4 threads" and a
  // value beyond long long.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("OMP_NUM_THREADS is not a whole number: '" + *value + "'");
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace telemetry

namespace {

std::string read_text(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as read. An open failure throws, and each caller in this file
  // catches it.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "card0", "card12"; not the connectors ("card0-DP-1") or render nodes.
bool is_card_name(const std::string& name) {
  // `size > 4` rejects a bare "card", and all_of over the rest rejects "card0-DP-1" and any other
  // suffix.
  return name.size() > 4 && name.compare(0, 4, "card") == 0 &&
         std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Upper bounds handed to the runner; a run reported as timed_out counts as a failure.
constexpr auto LSPCI_TIMEOUT = std::chrono::seconds(4);
constexpr auto NVIDIA_SMI_TIMEOUT = std::chrono::seconds(3);

}  // namespace

Telemetry::Telemetry(TelemetrySources sources) : sources_(std::move(sources)) {
  // A default TelemetrySources leaves run empty, so this gives every Telemetry a callable runner
  // and the samplers need no empty check.
  if (!sources_.run) {
    sources_.run = [](const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
      return platform::run_process(args, timeout);
    };
  }
}

std::optional<double> Telemetry::cpu_percent() {
  try {
    // The file is read and parsed before the lock is taken, so the mutex guards only the swap.
    const std::optional<telemetry::CpuTimes> now = telemetry::parse_proc_stat(read_text(sources_.proc_stat));
    // An unreadable or malformed sample returns early and leaves the stored previous sample for
    // the next call.
    if (!now) return std::nullopt;
    std::optional<telemetry::CpuTimes> before;
    {
      std::lock_guard guard(cpu_lock_);
      // exchange stores the new sample and returns the old one in one step, so two concurrent
      // callers each compare against a different predecessor.
      before = std::exchange(previous_cpu_, now);
    }
    // On the first call only the baseline is stored.
    if (!before) return std::nullopt;
    return telemetry::cpu_load(*before, *now);
  } catch (...) {
    return std::nullopt;
  }
}

std::string Telemetry::detect_gpu_name() {
  try {
    const platform::ProcessResult lspci = sources_.run({"lspci"}, LSPCI_TIMEOUT);
    // A failed or timed-out lspci, or one that names no display device, falls through to the
    // driver directory.
    if (lspci.exit_code == 0 && !lspci.timed_out) {
      if (std::string name = telemetry::gpu_name_from_lspci(lspci.output); !name.empty()) return name;
    }
    std::error_code ec;
    std::vector<std::filesystem::path> cards;
    // With the error_code overload, a missing or unreadable directory gives an empty loop instead
    // of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(sources_.nvidia_driver_dir, ec)) {
      cards.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the chosen card the same on every run.
    std::sort(cards.begin(), cards.end());
    for (const auto& card : cards) {
      // A card whose information file cannot be read is skipped, not the whole search.
      try {
        if (std::string name = telemetry::gpu_name_from_nvidia_driver(read_text(card / "information")); !name.empty()) {
          return name;
        }
      } catch (...) {
      }
    }
  } catch (...) {
  }
  return "";
}

std::string Telemetry::gpu() {
  // call_once sets both fields together. Callers that read gpu_is_nvidia_ call gpu() first to be
  // ordered after that write.
  std::call_once(gpu_once_, [this] {
    gpu_name_ = detect_gpu_name();
    gpu_is_nvidia_ = telemetry::contains_ignoring_case(gpu_name_, "nvidia");
  });
  return gpu_name_;
}

bool Telemetry::gpu_pdh_init() {
  // The lambda catches everything, so call_once always completes and never retries. Later calls
  // see the first result even if cards appear afterwards.
  std::call_once(counters_once_, [this] {
    try {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(sources_.drm_dir, ec)) {
        const std::filesystem::path counter = entry.path() / "device" / "gpu_busy_percent";
        std::error_code exists_ec;
        // A directory counts only when it is a numbered card and its driver offers the busy
        // counter.
        if (is_card_name(entry.path().filename().string()) && std::filesystem::exists(counter, exists_ec)) {
          busy_counters_.push_back(counter);
        }
      }
      std::sort(busy_counters_.begin(), busy_counters_.end());
    } catch (...) {
      // A failure partway through clears the list, so either every counter found is kept or none
      // is.
      busy_counters_.clear();
    }
  });
  // Reading the vector after call_once returns is ordered after its fill, so no lock is needed.
  return !busy_counters_.empty();
}

std::optional<double> Telemetry::gpu_percent_pdh() {
  try {
    if (!gpu_pdh_init()) return std::nullopt;
    std::vector<std::string> readings;
    // busy_counters_ is written only inside the call_once above, so this loop reads a fixed list.
    for (const auto& counter : busy_counters_) {
      try {
        readings.push_back(read_text(counter));
      } catch (...) {
        // A card that cannot answer now (asleep, for one) is left out.
      }
    }
    // If every read failed, readings is empty and the result is none.
    return telemetry::gpu_busy_load(readings);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> Telemetry::gpu_percent_nvsmi() {
  try {
    // Called for its effect: it runs detection once and sets gpu_is_nvidia_.
    gpu();
    if (!gpu_is_nvidia_) return std::nullopt;
    const platform::ProcessResult smi =
        sources_.run({"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"}, NVIDIA_SMI_TIMEOUT);
    if (smi.exit_code != 0 || smi.timed_out) return std::nullopt;
    return telemetry::parse_nvidia_smi(smi.output);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> Telemetry::gpu_percent() {
  // nvidia-smi is started only when the busy counters give no figure, so machines with counters
  // never spawn it.
  if (std::optional<double> load = gpu_percent_pdh()) return load;
  return gpu_percent_nvsmi();
}

double installed_memory_mb() { return runtime::hardware::hardware_info().ram_total_mb; }

nlohmann::ordered_json system_info(const EngineFacts& facts, Telemetry& telemetry) {
  using json = nlohmann::ordered_json;
  // Turns an empty optional into JSON null, never 0.
  const auto or_null = [](const auto& value) { return value ? json(*value) : json(nullptr); };

  const runtime::hardware::HardwareInfo hardware = runtime::hardware::hardware_info();
  // This runs before any sampling, so a bad OMP_NUM_THREADS throws out of system_info before
  // cpu_percent stores a new CPU sample.
  const std::optional<long long> omp_threads = telemetry::omp_threads(platform::get_env("OMP_NUM_THREADS"));
  const bool away_mode = store::read(store::settings::AWAY_MODE);

  // Each call advances the stored CPU sample, so the load covers the time since the previous
  // cpu_percent call, from here or elsewhere.
  const std::optional<double> cpu_percent = telemetry.cpu_percent();
  const std::string gpu_name = telemetry.gpu();
  const std::optional<double> gpu_percent = telemetry.gpu_percent();

  std::set<std::string> loaded_models;
  double ram_mb = 0.0;
  // The set keeps model names distinct and sorted. Memory is summed only for roles with both a
  // model and a backend: roles of 1200.5 and 800 MB give 2000.5.
  for (const RoleFacts& role : facts.roles) {
    if (!role.model) continue;
    loaded_models.insert(*role.model);
    if (role.has_backend) ram_mb += role.ram_used_mb;
  }

  json info = json::object();
  info["version"] = std::string(records::version());
  // ordered_json keeps insertion order, so "native" comes early in stub mode and after "roles"
  // otherwise.
  if (facts.runner) {
    info["runner"] = *facts.runner;
    info["backend"] = facts.compute_backend;
    info["ram_mb"] = ram_mb;
  } else {
    info["backend"] = "stub";
    info["native"] = false;
  }
  info["ram_total_mb"] = hardware.ram_total_mb;
  info["ram_used_mb"] = hardware.ram_used_mb;
  info["cpu_threads"] = hardware.cpu_threads;
  info["cpu_percent"] = or_null(cpu_percent);
  info["gpu_name"] = gpu_name;
  info["gpu_percent"] = or_null(gpu_percent);
  info["omp_threads"] = or_null(omp_threads);
  info["away_mode"] = away_mode;
  info["threads_normal"] = facts.threads.normal;
  info["threads_away"] = facts.threads.away;
  info["loaded_model"] = or_null(facts.loaded_model);
  info["loaded_models"] = loaded_models;
  info["roles"] = facts.resident_roles;
  if (facts.runner) {
    const records::Edition edition = records::edition();
    info["native"] = *facts.runner == "native";
    // max_ctx is 0 when the default role has no model, whatever facts.max_ctx holds.
    info["max_ctx"] = facts.loaded_model ? facts.max_ctx : 0;
    // GPU layers follow facts.edition, while the edition keys below come from records::edition().
    info["gpu_layers"] = runtime::hardware::effective_gpu_layers(store::read(store::settings::GPU_LAYERS), facts.edition);
    info["edition"] = std::string(edition.EDITION);
    info["edition_label"] = std::string(edition.EDITION_LABEL);
  }
  return info;
}

}  // namespace quorvel::engine
