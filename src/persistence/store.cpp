#include "persistence/store.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "persistence/atomic_write.h"
#include "persistence/keyvault.h"
#include "platform/console.h"
#include "platform/environment.h"

namespace quorvel::store {

namespace fs = std::filesystem;

namespace {

struct Paths {
  fs::path app_dir, chats_dir, config, memory;
};

Paths& paths() {
  static Paths p;
  return p;
}

std::recursive_mutex& CFG_LOCK() {
  static std::recursive_mutex m;
  return m;
}

const json& DEFAULTS() {
  static const json d = [] {
    json j = json::object();
    j["models_dir"] = "";
    j["context_size"] = 8192;
    j["max_tokens"] = 512;
    j["temperature"] = 0.7;
    j["top_p"] = 0.9;
    j["top_k"] = 40;
    j["repeat_penalty"] = 1.1;
    j["system_prompt"] = "";
    j["accent_color"] = "#ffffff";
    j["internet_enabled"] = false;
    j["away_mode"] = false;
    j["cloud_enabled"] = false;
    j["cloud_provider"] = "openrouter";
    j["cloud_model"] = "";
    j["cloud_keys"] = json::object();
    j["search_provider"] = "duckduckgo";
    j["search_keys"] = json::object();
    j["prompt_template"] = "auto";
    j["api_max_tokens"] = 2048;
    j["reasoning"] = "hidden";
    j["gpu_layers"] = nullptr;
    j["cpu_moe"] = false;
    j["n_cpu_moe"] = 0;
    j["welcomed"] = false;
    return j;
  }();
  return d;
}

// What reading config.json found.
enum class FileState { missing, ok, not_object, unreadable_kept };

struct Raw {
  FileState state = FileState::missing;
  json value;         // the parsed file when state is ok or not_object
  std::string error;  // why it could not be read
};

// Reads and parses config.json, accepting a leading byte-order mark.
Raw read_raw() {
  Raw raw;
  std::FILE* f = std::fopen(CONFIG().c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) return raw;
    raw.state = FileState::unreadable_kept;
    raw.error = std::strerror(errno);
    return raw;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) {
    raw.state = FileState::unreadable_kept;
    raw.error = std::strerror(err);
    return raw;
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  try {
    raw.value = json::parse(text);
  } catch (const json::exception& e) {
    raw.state = FileState::unreadable_kept;
    std::string what = e.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos)
      what.erase(0, close + 2);
    raw.error = what;
    return raw;
  }
  raw.state = raw.value.is_object() ? FileState::ok : FileState::not_object;
  return raw;
}

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Moves an unreadable config.json aside. Returns false (and leaves the file
// in place) when it cannot be moved.
bool quarantine_bad_config(const std::string& err) {
  fs::path kept = CONFIG().parent_path() / ("config.corrupt-" + local_stamp() + ".json");
  std::error_code ec;
  fs::rename(CONFIG(), kept, ec);
  if (ec) {
    platform::print_line("[Quorvel] config.json is unreadable (" + err + ") and could not be set aside (" +
                         ec.message() + "). Not overwriting it.");
    return false;
  }
  platform::print_line("[Quorvel] config.json could not be read (" + err + ").");
  platform::print_line("[Quorvel] The unreadable file has been KEPT as " + kept.filename().string() +
                       " and defaults are being used. Your API keys are still in that file if you need them.");
  return true;
}

bool falsy(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_object() || v.is_array()) return v.empty();
  return false;
}

json map_secrets(const json& cfg, const std::function<std::string(const std::string&)>& fn) {
  json out = cfg;
  for (std::string_view field : SECRET_FIELDS) {
    auto it = out.find(std::string(field));
    if (it == out.end() || !it->is_object()) continue;
    json mapped = json::object();
    for (auto& [k, v] : it->items()) mapped[k] = v.is_string() ? json(fn(v.get<std::string>())) : v;
    *it = std::move(mapped);
  }
  return out;
}

struct Loaded {
  json config;
  FileState state = FileState::missing;
};

Loaded load_config() {
  Raw raw = read_raw();
  Loaded out{DEFAULTS(), raw.state};
  if (raw.state == FileState::unreadable_kept) {
    if (quarantine_bad_config(raw.error)) out.state = FileState::missing;
    return out;
  }
  if (raw.state != FileState::ok) return out;

  for (auto& [k, v] : raw.value.items()) out.config[k] = v;

  auto legacy = raw.value.find("brave_api_key");
  if (legacy != raw.value.end()) {
    if (!falsy(*legacy) && falsy(out.config["search_keys"])) {
      out.config["search_keys"] = json{{"brave", *legacy}};
      out.config["search_provider"] = "brave";
    }
    out.config.erase("brave_api_key");
  }
  out.config = map_secrets(out.config, keyvault::unprotect);
  return out;
}

void write_config(const json& cfg) {
  // Wrap first: a vault failure must leave the file untouched.
  json wrapped = map_secrets(cfg, keyvault::protect);
  atomic_write(CONFIG(), wrapped.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace

void load() {
  Paths p;
  auto home = platform::get_env("QUORVEL_HOME");
  p.app_dir = home ? fs::path(*home) : platform::home_dir() / ".quorvel";
  p.chats_dir = p.app_dir / "chats";
  p.config = p.app_dir / "config.json";
  p.memory = p.app_dir / "memory.json";
  fs::create_directories(p.chats_dir);
  std::lock_guard lock(CFG_LOCK());
  paths() = std::move(p);
}

fs::path APP_DIR() { return paths().app_dir; }
fs::path CHATS_DIR() { return paths().chats_dir; }
fs::path CONFIG() { return paths().config; }
fs::path MEMORY() { return paths().memory; }

json get(const std::string& key, const json& fallback) {
  std::lock_guard lock(CFG_LOCK());
  json cfg = load_config().config;
  auto it = cfg.find(key);
  return it == cfg.end() ? fallback : *it;
}

std::int64_t get_int(const std::string& key, std::int64_t fallback) {
  json v = get(key, fallback);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return fallback;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    size_t b = s.find_first_not_of(" \t\r\n\f\v");
    size_t e = s.find_last_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return fallback;
    std::string t = s.substr(b, e - b + 1);
    size_t digits = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (digits >= t.size() || t.find_first_not_of("0123456789", digits) != std::string::npos) return fallback;
    errno = 0;
    long long n = std::strtoll(t.c_str(), nullptr, 10);
    return errno == ERANGE ? fallback : n;
  }
  return fallback;
}

void set(const std::string& key, const json& value) {
  std::lock_guard lock(CFG_LOCK());
  Loaded cur = load_config();
  if (cur.state == FileState::unreadable_kept)
    throw std::runtime_error("config.json is unreadable and could not be set aside; not overwriting it");
  if (cur.state == FileState::not_object && !quarantine_bad_config("the file does not hold a JSON object"))
    throw std::runtime_error("config.json does not hold a JSON object and could not be set aside");
  cur.config[key] = value;
  write_config(cur.config);
}

json all_config() { return load_config().config; }

int migrate_secrets() {
  if (!keyvault::available()) return 0;
  try {
    std::lock_guard lock(CFG_LOCK());
    Raw raw = read_raw();
    if (raw.state != FileState::ok) return 0;
    int count = 0;
    for (std::string_view field : SECRET_FIELDS) {
      auto it = raw.value.find(std::string(field));
      if (it == raw.value.end() || !it->is_object()) continue;
      for (auto& [k, v] : it->items())
        if (v.is_string() && !v.get_ref<const std::string&>().empty() &&
            !keyvault::is_protected(v.get_ref<const std::string&>()))
          ++count;
    }
    if (count == 0) return 0;
    write_config(load_config().config);
    return count;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace quorvel::store
