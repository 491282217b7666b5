/*
 * Keeps config.json as the only copy of the settings: every read parses the file again, lays it
 * over the table defaults and unwraps the secret fields through the key vault. A write loads that
 * merged view, changes one key, wraps the secrets again and replaces the whole file atomically.
 * get, set, set_entry and migrate_secrets share one recursive lock. load() must run first, because
 * every path comes from the Paths it fixes. An unparseable file is moved aside before anything is
 * written, and one that cannot be moved blocks every write.
 */
#include "persistence/store.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/atomic_write.h"
#include "persistence/keyvault.h"
#include "persistence/set_aside.h"
#include "persistence/settings.h"
#include "platform/bounded_json.h"
#include "platform/loose_json.h"
#include "platform/read_data_file.h"
#include "platform/text.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace quorvel::store {

using platform::atomic_write;
using platform::read_data_file;
using platform::UnreadableFile;

namespace fs = std::filesystem;

namespace {

// The four locations load() fixes; all empty before it runs, so CONFIG() then gives an empty path.
struct Paths {
  fs::path app_dir, chats_dir, config, memory;
};

// A function-local static exists at first use whatever the order of static initialisation; load()
// replaces it whole, under the lock.
Paths& paths() {
  static Paths p;
  return p;
}

// Recursive because set_entry holds it while calling get and set, and each of them takes it again.
std::recursive_mutex& CFG_LOCK() {
  static std::recursive_mutex m;
  return m;
}

const json& DEFAULTS() { return defaults(); }

// What reading config.json found. A file that cannot be opened or read is
// not a state: it throws UnreadableFile and nothing is set aside.
enum class FileState { missing, ok, not_object, unparseable, unparseable_kept };

// The file's content as parsed, with its state; load_config decides from the state whether the
// content is used, ignored or set aside.
struct Raw {
  FileState state = FileState::missing;
  json value;         // the parsed file when state is ok or not_object
  std::string error;  // why it could not be parsed
};

// Reads and parses config.json, accepting a leading byte-order mark.
Raw read_raw() {
  // When read_data_file finds no file, the state stays missing and value stays null; an unreadable
  // file throws and is left untouched.
  Raw raw;
  std::optional<std::string> text = read_data_file(CONFIG());
  if (!text) return raw;
  // Only a prefix is stripped: rfind from position 0 matches nowhere but the start.
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) text->erase(0, 3);
  try {
    // Both a syntax error and nesting deeper than the bound count as unparseable, so either kind
    // of file is set aside, never overwritten.
    raw.value = platform::parse_bounded_json(*text);
  } catch (const json::exception& e) {
    raw.state = FileState::unparseable;
    raw.error = platform::json_error_text(e.what());
    return raw;
  } catch (const platform::TooDeep& e) {
    raw.state = FileState::unparseable;
    raw.error = e.what();
    return raw;
  }
  // A file holding valid JSON that is not an object (an array, a number) is not_object: its
  // content is ignored, and set() moves it aside before writing.
  raw.state = raw.value.is_object() ? FileState::ok : FileState::not_object;
  return raw;
}

// Moves an unparseable config.json aside (set_aside.h). Returns false (and
// leaves the file in place) when it cannot be moved.
bool quarantine_bad_config(const std::string& err) {
  const SetAside moved = set_aside(CONFIG());
  if (moved.error) {
    platform::print_line("[Quorvel] config.json is unreadable (" + err + ") and could not be set aside (" +
                         moved.error.message() + "). Not overwriting it.");
    return false;
  }
  platform::print_line("[Quorvel] config.json could not be read (" + err + ").");
  platform::print_line("[Quorvel] The unreadable file has been KEPT as " + moved.kept.filename().string() +
                       " and defaults are being used. Your API keys are still in that file if you need them.");
  return true;
}

// The key an earlier layout kept in brave_api_key, as the search would use
// it; empty when there is none to move (not text, blank, or wrapped text
// that no longer unwraps), so the provider is never switched to one
// without a key.
std::string legacy_search_key(const json& stored) {
  if (!stored.is_string()) return {};
  const std::string key = keyvault::unprotect(stored.get<std::string>());
  // Text of nothing but blanks and line breaks, such as " \n", counts as no key at all.
  return key.find_first_not_of(" \t\r\n\f\v") == std::string::npos ? std::string() : key;
}

json map_secrets(const json& cfg, const std::function<std::string(const std::string&)>& fn) {
  json out = cfg;
  for (std::string_view field : SECRET_FIELDS) {
    auto it = out.find(std::string(field));
    if (it == out.end() || !it->is_object()) continue;
    json mapped = json::object();
    // Only text values pass through fn; numbers, nulls and nested objects are copied unchanged.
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
  if (raw.state == FileState::unparseable) {
    // A file that was moved aside counts as missing, so the next write starts from defaults; one
    // that stays in place becomes unparseable_kept, and set() then refuses to write.
    out.state = quarantine_bad_config(raw.error) ? FileState::missing : FileState::unparseable_kept;
    return out;
  }
  // Both missing and not_object give the defaults alone.
  if (raw.state != FileState::ok) return out;

  // A shallow merge: a stored key replaces its default whole (a stored cloud_keys object replaces
  // the default {} outright), and keys the table lacks are kept as well.
  for (auto& [k, v] : raw.value.items()) out.config[k] = v;

  auto legacy = raw.value.find("brave_api_key");
  if (legacy != raw.value.end()) {
    // For example, {"brave_api_key":"k"} with no truthy search_keys gives search_keys
    // {"brave":"k"} and search_provider "brave". The old key is erased either way, so the next
    // write drops it from the file.
    if (!legacy_search_key(*legacy).empty() && !platform::truthy(out.config["search_keys"])) {
      out.config["search_keys"] = json{{"brave", *legacy}};
      out.config["search_provider"] = "brave";
    }
    out.config.erase("brave_api_key");
  }
  // Unwrapping happens after the merge, so a key just moved out of brave_api_key is unwrapped too.
  out.config = map_secrets(out.config, keyvault::unprotect);
  return out;
}

void write_config(const json& cfg) {
  // Wrap first: a vault failure must leave the file untouched.
  json wrapped = map_secrets(cfg, keyvault::protect);
  // Two-space indent, non-ASCII text kept as UTF-8, and invalid UTF-8 replaced instead of making
  // dump throw.
  atomic_write(CONFIG(), wrapped.dump(2, ' ', false, json::error_handler_t::replace));
}

}  // namespace

fs::path data_dir() {
  const auto home = platform::get_env("QUORVEL_HOME");
  return home ? fs::path(*home) : platform::home_dir() / ".quorvel";
}

void load() {
  // The paths are built in a local and swapped in under the lock; create_directories throws before
  // the old paths are replaced.
  Paths p;
  p.app_dir = data_dir();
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
  // The fallback applies only to a key absent from both the file and the defaults, such as
  // api_token.
  return it == cfg.end() ? fallback : *it;
}

std::int64_t get_int(const std::string& key, std::int64_t fallback) {
  const json v = get(key, fallback);
  // true and false give the fallback rather than being read as 1 and 0.
  if (v.is_boolean()) return fallback;
  return platform::as_int(v).value_or(fallback);
}

void set(const std::string& key, const json& value) {
  std::lock_guard lock(CFG_LOCK());
  Loaded cur = load_config();
  if (cur.state == FileState::unparseable_kept)
    throw std::runtime_error("config.json is unreadable and could not be set aside; not overwriting it");
  // The non-object file is moved aside before the write; once it has been moved, cur.config
  // already holds the defaults alone.
  if (cur.state == FileState::not_object && !quarantine_bad_config("the file does not hold a JSON object"))
    throw std::runtime_error("config.json does not hold a JSON object and could not be set aside");
  cur.config[key] = value;
  write_config(cur.config);
}

void set_entry(const std::string& key, const std::string& entry, const json& value) {
  std::lock_guard lock(CFG_LOCK());
  // Holding the lock from this read to the write keeps an entry another thread stores in between
  // from being lost.
  json object = get(key, json::object());
  if (!object.is_object()) object = json::object();
  object[entry] = value;
  set(key, object);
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
      // Counts non-empty text values that are not yet wrapped; a file without such values is never
      // rewritten.
      for (auto& [k, v] : it->items())
        if (v.is_string() && !v.get_ref<const std::string&>().empty() &&
            !keyvault::is_protected(v.get_ref<const std::string&>()))
          ++count;
    }
    if (count == 0) return 0;
    // Unwrapping and then writing wraps every secret value. The merged view is written, so
    // afterwards the file holds every default key as well.
    write_config(load_config().config);
    return count;
  } catch (const std::exception&) {
    return 0;
  }
}

const json& defaults() {
  using namespace settings;
  // Built once, at the first call; C++ makes the initialisation of a function-local static run
  // only once.
  static const json d = [] {
    json j = json::object();
    const auto put = [&j](const auto& setting) { j[std::string(setting.key)] = setting.fallback; };
    put(MODELS_DIR);
    put(CONTEXT_SIZE);
    put(MAX_TOKENS);
    put(TEMPERATURE);
    put(TOP_P);
    put(TOP_K);
    put(REPEAT_PENALTY);
    put(SYSTEM_PROMPT);
    put(ACCENT_COLOR);
    put(INTERNET_ENABLED);
    put(AWAY_MODE);
    put(CLOUD_ENABLED);
    put(CLOUD_PROVIDER);
    put(CLOUD_MODEL);
    // An ObjectSetting has no fallback member, so {} is written directly.
    j[std::string(CLOUD_KEYS.key)] = json::object();
    put(SEARCH_PROVIDER);
    j[std::string(SEARCH_KEYS.key)] = json::object();
    put(PROMPT_TEMPLATE);
    put(API_MAX_TOKENS);
    put(REASONING);
    put(GPU_LAYERS);
    put(CPU_MOE);
    put(N_CPU_MOE);
    put(WELCOMED);
    return j;
  }();
  return d;
}

bool read(const Setting<bool>& setting) { return platform::truthy(get(std::string(setting.key), setting.fallback)); }

std::int64_t read(const Setting<std::int64_t>& setting) { return get_int(std::string(setting.key), setting.fallback); }

// " 0.5 " gives 0.5. "0.5x" leaves end short of the text's end, and "inf" parses but is not
// finite, so both give the fallback, as do "", true and null.
double read(const Setting<double>& setting) {
  const json v = get(std::string(setting.key), setting.fallback);
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string text(platform::trim(v.get_ref<const std::string&>()));
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(d)) return d;
  }
  return setting.fallback;
}

std::string read(const Setting<std::string_view>& setting) {
  const json v = get(std::string(setting.key), std::string(setting.fallback));
  // A number stored under a text key gives the fallback, not the number as text.
  return v.is_string() ? v.get<std::string>() : std::string(setting.fallback);
}

json read(const Setting<std::nullptr_t>& setting) { return get(std::string(setting.key), nullptr); }

}  // namespace quorvel::store
