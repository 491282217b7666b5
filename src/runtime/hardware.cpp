/*
 * Reads this machine's memory and processor count and turns settings into engine placement
 * choices. Memory comes from /proc/meminfo through read_file, parse_meminfo and parse_int, and
 * each decision also has a form that takes its inputs directly. Out-of-range integers are
 * saturated to int by clamp_to_int instead of wrapping.
 */
#include "runtime/hardware.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "platform/environment.h"
#include "platform/records/records.h"
#include "platform/text.h"

namespace quorvel::runtime::hardware {

namespace {

// Parts of the lower-cased adapter name that mark integrated graphics.
constexpr std::array<std::string_view, 7> INTEGRATED_HINTS{
    "iris", "uhd graphics", "hd graphics", "vega", "radeon graphics", "radeon(tm) graphics", "apu"};

using platform::trim;

// The whole text as a base-10 integer, blanks around it allowed.
std::optional<std::int64_t> parse_int(std::string_view s) {
  // " +12 " gives 12 and "-5" gives -5, but "12kB" or empty text gives nothing, because from_chars
  // must consume the whole text.
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int clamp_to_int(std::int64_t v) {
  // Saturates rather than wraps: a value past INT_MAX becomes INT_MAX.
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// MemTotal and the available memory in kB from /proc/meminfo's text;
// nothing when a value we need is malformed or the total is missing.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_meminfo(std::string_view text) {
  std::map<std::string, std::int64_t, std::less<>> values;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    // Moving past the newline before any check means a line without a colon or without an
    // interesting name is simply skipped.
    pos = eol + 1;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    if (name != "MemTotal" && name != "MemAvailable" && name != "MemFree") continue;
    std::string_view rest = trim(line.substr(colon + 1));
    // Only the first word after the colon is parsed, so "MemTotal:  16384000 kB" gives 16384000.
    rest = rest.substr(0, rest.find_first_of(" \t"));
    auto v = parse_int(rest);
    // A malformed or negative value in any of the three lines rejects the whole text, not just
    // that line.
    if (!v || *v < 0) return std::nullopt;
    values[std::string(name)] = *v;
  }
  auto total = values.find("MemTotal");
  if (total == values.end() || total->second == 0) return std::nullopt;
  std::int64_t available = 0;
  if (auto it = values.find("MemAvailable"); it != values.end()) available = it->second;
  // MemFree is used only when MemAvailable is missing or 0.
  if (available == 0) {
    if (auto it = values.find("MemFree"); it != values.end()) available = it->second;
  }
  return std::make_pair(total->second, available);
}

std::string read_file(const char* path) {
  // A file that cannot be opened gives empty text, which hardware_info treats as no memory
  // figures.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

HardwareInfo hardware_info(std::string_view meminfo, unsigned logical) {
  HardwareInfo info;
  // The processor count is set even when the memory text gives nothing.
  info.cpu_threads = clamp_to_int(logical);
  try {
    if (auto mem = parse_meminfo(meminfo)) {
      // kB divided by 1024 gives MB: a total of 16384000 and available of 8192000 give 16000 MB
      // total and 8000 MB used.
      info.ram_total_mb = static_cast<double>(mem->first) / 1024.0;
      info.ram_used_mb = static_cast<double>(mem->first - mem->second) / 1024.0;
    }
  } catch (...) {
  }
  return info;
}

HardwareInfo hardware_info() {
  std::string meminfo;
  try {
    meminfo = read_file("/proc/meminfo");
  } catch (...) {
  }
  return hardware_info(meminfo, platform::logical_processors());
}

ThreadCounts thread_counts(unsigned logical) {
  ThreadCounts t;
  // 16 logical gives normal 4 and away 15; 2 gives 2 and 2; 0 is taken as 4 and gives 4 and 4,
  // since away never drops below normal.
  t.logical = logical == 0 ? 4 : clamp_to_int(logical);
  t.normal = std::max(1, std::min(4, t.logical));
  t.away = std::max(t.logical - 1, t.normal);
  return t;
}

ThreadCounts thread_counts() { return thread_counts(platform::logical_processors()); }

int effective_gpu_layers(const nlohmann::ordered_json& setting, std::string_view edition) {
  if (setting.is_null()) return records::is_gpu_edition(edition) ? -1 : 0;
  // Unsigned is tested before integer because nlohmann reports unsigned numbers as integers too;
  // values above INT_MAX are capped there.
  if (setting.is_number_unsigned()) {
    return static_cast<int>(std::min<std::uint64_t>(setting.get<std::uint64_t>(), std::numeric_limits<int>::max()));
  }
  if (setting.is_number_integer()) return clamp_to_int(setting.get<std::int64_t>());
  if (setting.is_number_float()) {
    const double d = setting.get<double>();
    if (!std::isfinite(d)) return 0;
    // Fractions are truncated toward zero (12.9 gives 12, -0.5 gives 0), then clamped to the int
    // range; NaN and infinities give 0.
    return static_cast<int>(std::clamp(std::trunc(d), double(std::numeric_limits<int>::min()),
                                       double(std::numeric_limits<int>::max())));
  }
  // A string must hold only a whole number: "20" gives 20, and "abc" gives 0. Booleans, arrays and
  // objects also give 0.
  if (setting.is_string()) return clamp_to_int(parse_int(setting.get<std::string>()).value_or(0));
  return 0;
}

bool looks_integrated(std::string_view adapter_name) {
  if (adapter_name.empty()) return false;
  // Hints are matched as substrings of the lower-cased name, so "UHD Graphics 620" matches "uhd
  // graphics".
  const std::string lower = platform::to_lower(adapter_name);
  return std::any_of(INTEGRATED_HINTS.begin(), INTEGRATED_HINTS.end(),
                     [&](std::string_view hint) { return lower.find(hint) != std::string::npos; });
}

std::string choose_backend(const std::optional<std::string>& forced, bool llama_present, bool native_loaded) {
  // An empty forced name is ignored, as if none was set.
  if (forced && !forced->empty()) return *forced;
  if (llama_present) return "compat";
  return native_loaded ? "native" : "compat";
}

std::string default_backend(bool native_loaded) {
  // Because llama_present is passed as true, the result is "compat" unless the variable is set,
  // and native_loaded never changes it.
  return choose_backend(platform::get_env("QUORVEL_BACKEND"), true, native_loaded);
}

// The engine libraries read their OpenMP settings once, when they load, so
// these are fixed before anything touches llama.cpp.
void set_thread_environment() {
  // This fixed value stands until set_omp_threads replaces it with the thread count in use.
  platform::set_env("OMP_NUM_THREADS", "4");
  platform::set_env("KMP_AFFINITY", "granularity=fine,scatter");
  platform::set_env("KMP_BLOCKTIME", "infinite");
  platform::unset_env("OMP_PLACES");
  platform::unset_env("OMP_PROC_BIND");
}

void set_omp_threads(int count) { platform::set_env("OMP_NUM_THREADS", std::to_string(count)); }

}  // namespace quorvel::runtime::hardware
