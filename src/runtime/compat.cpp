/*
 * Remembers, in memory and in a JSON file in the data folder, which architectures and which files
 * this llama.cpp build failed to open. Each public CompatCache method that reads or changes the
 * maps calls load_cache first, and lookups check BAD_ARCH before PROBED while holding LOCK.
 * Changes update the maps under LOCK, then call save, which rewrites the whole file from a
 * snapshot. The lookup and update methods catch exceptions and fall back to an untested verdict or
 * do nothing.
 */
#include "runtime/compat.h"

#include <chrono>
#include <fstream>
#include <system_error>
#include <utility>

#include "llama.h"
#include "platform/atomic_write.h"
#include "platform/text.h"
#include "runtime/llama_info.h"

namespace quorvel::runtime::compat {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view DEFAULT_FAILURE_REASON = "this engine doesn't support it";
constexpr std::string_view BAD_FILE_REASON = "this file failed to open";
constexpr std::string_view BAD_FILE_HINT =
    "This file didn't open. It may be incomplete or corrupt \xE2\x80\x94 try downloading it again.";
constexpr std::size_t MAX_REASON_CHARS = 200;

std::string arch_hint(const std::string& arch) {
  return "This model's type (" + arch + ") isn't supported by the engine in this build. A newer Quorvel should run it.";
}

// Architecture names are compared stripped and in lower case.
std::string normalise(std::string_view arch) {
  constexpr std::string_view SPACE = " \t\n\r\f\v";
  const auto b = arch.find_first_not_of(SPACE);
  if (b == std::string_view::npos) return "";
  std::string out(arch.substr(b, arch.find_last_not_of(SPACE) - b + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// llama.cpp states why a load failed in one "error loading model: …" line
// of its log; the rest is the loader's bookkeeping.
std::string load_error_text(const std::string& log) {
  // The reason is the text after the marker up to the first "; ", or to the end of the log when
  // there is none: "…error loading model: bad header; more" gives "bad header".
  constexpr std::string_view MARK = "error loading model: ";
  auto at = log.find(MARK);
  // With no marker the whole captured log is the reason, and a fixed sentence is used when nothing
  // was logged.
  if (at == std::string::npos) return log.empty() ? "llama.cpp could not open the file" : log;
  at += MARK.size();
  return log.substr(at, log.find("; ", at) - at);
}

// The file key as stored: the JSON text of [path, size, seconds].
std::string key_text(const std::string& path, std::int64_t size, std::int64_t mtime) {
  // Compact JSON with non-ASCII escaped and invalid UTF-8 replaced, so "/m/x.gguf", 10 bytes, 5
  // seconds becomes ["/m/x.gguf", 10, 5]; load_cache parses this text back into a key.
  return "[" + json(path).dump(-1, ' ', true, json::error_handler_t::replace) + ", " + std::to_string(size) + ", " +
         std::to_string(mtime) + "]";
}

// Opens the file's vocabulary only, releases it at once. Empty on success,
// else the reason llama.cpp gave.
std::string open_vocabulary(const fs::path& path) {
  ensure_llama_ready();
  LlamaLogCapture capture;
  llama_model_params params = llama_model_default_params();
  // Only the vocabulary is read and no layers go to a GPU, so the probe loads no weights.
  params.vocab_only = true;
  params.n_gpu_layers = 0;
  llama_model* model = llama_model_load_from_file(path.string().c_str(), params);
  if (model) {
    llama_model_free(model);
    return "";
  }
  // The log is read while the capture is still in scope.
  return load_error_text(capture.text());
}

}  // namespace

json to_json(const Verdict& v) {
  return json{{"status", v.status}, {"arch", v.arch}, {"reason", v.reason}, {"hint", v.hint}};
}

std::string engine_version() {
  std::string v = llama_version_text();
  return v.empty() ? "?" : v;
}

CompatCache::CompatCache(fs::path data_dir, std::string engine)
    : data_dir_(std::move(data_dir)), engine_(std::move(engine)) {}

CompatCache::FileKey CompatCache::key(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A file whose size or time cannot be read keys as its path with 0 and 0.
  if (ec) return {path.string(), 0, 0};
  const auto written = fs::last_write_time(path, ec);
  if (ec) return {path.string(), 0, 0};
  const auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
  // duration_cast cuts toward zero, as the stored keys expect.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return {path.string(), static_cast<std::int64_t>(size), static_cast<std::int64_t>(seconds)};
}

void CompatCache::load_cache() {
  // The lock is held through the file read, so threads arriving at the first call wait for it to
  // finish.
  std::lock_guard lock(LOCK);
  if (loaded_) return;
  // Marked first, so a broken file is tried once, not at every call.
  loaded_ = true;
  if (data_dir_.empty()) return;
  try {
    std::error_code ec;
    const fs::path file = data_dir_ / CACHE_NAME;
    if (!fs::exists(file, ec)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    const json stored = json::parse(in);
    // Knowledge stored for another engine version, or a file lacking "engine", leaves memory
    // empty.
    if (!stored.is_object() || !stored.contains("engine") || stored["engine"] != engine_) return;
    if (stored.contains("bad_arch")) {
      // A reason that is not a string throws, and reading stops there.
      for (const auto& [arch, reason] : stored["bad_arch"].items()) BAD_ARCH[arch] = reason.get<std::string>();
    }
    if (stored.contains("probed")) {
      for (const auto& [text, result] : stored["probed"].items()) {
        // Each key text is parsed as a JSON array; a malformed key throws and ends reading.
        const json k = json::parse(text);
        PROBED[FileKey{k.at(0).get<std::string>(), k.at(1).get<std::int64_t>(), k.at(2).get<std::int64_t>()}] =
            result.get<std::string>();
      }
    }
  } catch (...) {
    // What was added before the fault stays.
  }
}

void CompatCache::save() {
  if (data_dir_.empty()) return;
  try {
    // save_lock_ is held across both the snapshot and the write, so two saves land in the order
    // their snapshots were taken.
    std::lock_guard saving(save_lock_);
    json out = json::object();
    out["engine"] = engine_;
    out["bad_arch"] = json::object();
    out["probed"] = json::object();
    {
      // LOCK is held only while copying, so lookups are not kept waiting by the file write.
      std::lock_guard lock(LOCK);
      for (const auto& [arch, reason] : BAD_ARCH) out["bad_arch"][arch] = reason;
      for (const auto& [k, result] : PROBED) {
        out["probed"][key_text(std::get<0>(k), std::get<1>(k), std::get<2>(k))] = result;
      }
    }
    platform::atomic_write(data_dir_ / CACHE_NAME, out.dump(2, ' ', true, json::error_handler_t::replace));
  } catch (...) {
    // Memory stays the truth; the next change tries again.
  }
}

Verdict CompatCache::verdict_locked(const FileKey& key, const std::string& arch) const {
  // A learned architecture failure outranks any result for the file itself.
  if (auto it = BAD_ARCH.find(arch); it != BAD_ARCH.end()) {
    return {std::string(UNSUPPORTED), arch, it->second, arch_hint(arch)};
  }
  if (auto it = PROBED.find(key); it != PROBED.end()) {
    // Only "ok" and "bad" are understood; any other stored value reads as untested.
    if (it->second == "ok") return {std::string(OK), arch, "", ""};
    if (it->second == "bad") return {std::string(UNSUPPORTED), arch, std::string(BAD_FILE_REASON), std::string(BAD_FILE_HINT)};
  }
  return {std::string(UNTESTED), arch, "", ""};
}

Verdict CompatCache::verdict(const fs::path& path, std::string_view arch) {
  try {
    load_cache();
    // " LLaMA\n" becomes "llama", matching the stored names.
    const std::string name = normalise(arch);
    // The file is looked at before LOCK is taken, so no disk access happens under the lock.
    const FileKey k = key(path);
    std::lock_guard lock(LOCK);
    return verdict_locked(k, name);
  } catch (...) {
    // On failure the verdict carries the architecture exactly as given, not normalised.
    return {std::string(UNTESTED), std::string(arch), "", ""};
  }
}

Verdict CompatCache::probe(const fs::path& path, std::string_view arch) {
  try {
    Verdict known = verdict(path, arch);
    // Anything already known, whether ok or unsupported, returns without opening the file.
    if (known.status != UNTESTED) return known;

    // Taken before the open, so a file replaced meanwhile is not credited.
    const FileKey k = key(path);
    const std::string error = open_vocabulary(path);
    if (error.empty()) {
      {
        std::lock_guard lock(LOCK);
        PROBED[k] = "ok";
      }
      save();
      return {std::string(OK), std::string(arch), "", ""};
    }

    // The reason is cut to 200 characters, but the architecture test below reads the full error
    // text.
    const std::string reason = std::string(platform::utf8_prefix(error, MAX_REASON_CHARS));
    const std::string lower = lower_ascii(error);
    if (lower.find("architect") != std::string::npos || lower.find("unknown model") != std::string::npos) {
      // An architecture failure is stored for the whole family, not this file. For an empty or
      // "unknown" name nothing is stored, so the verdict read again comes back untested.
      remember_failure(arch, reason);
      return verdict(path, arch);
    }
    {
      std::lock_guard lock(LOCK);
      // Only "bad" is stored, so later verdicts for this file give BAD_FILE_REASON rather than
      // this reason; a new size or modification time yields a new key that is probed afresh.
      PROBED[k] = "bad";
    }
    save();
    return {std::string(UNSUPPORTED), std::string(arch), reason, std::string(BAD_FILE_HINT)};
  } catch (...) {
    return {std::string(UNTESTED), std::string(arch), "", ""};
  }
}

void CompatCache::remember_failure(std::string_view arch, std::string_view reason) {
  try {
    const std::string name = normalise(arch);
    // Nothing is stored for an unnamed architecture, so that case never marks other models
    // unsupported.
    if (name.empty() || name == "unknown") return;
    load_cache();
    {
      std::lock_guard lock(LOCK);
      // A later failure replaces the reason stored earlier.
      BAD_ARCH[name] = reason.empty() ? std::string(DEFAULT_FAILURE_REASON) : std::string(reason);
    }
    save();
  } catch (...) {
  }
}

void CompatCache::remember_success(std::string_view arch) {
  try {
    const std::string name = normalise(arch);
    if (name.empty()) return;
    load_cache();
    {
      std::lock_guard lock(LOCK);
      // When nothing was erased, the file is left unwritten; file probe results are kept.
      if (BAD_ARCH.erase(name) == 0) return;
    }
    save();
  } catch (...) {
  }
}

void CompatCache::forget_failures() {
  try {
    load_cache();
    {
      std::lock_guard lock(LOCK);
      BAD_ARCH.clear();
      PROBED.clear();
    }
    // The saved file still names the engine, with both maps empty.
    save();
  } catch (...) {
  }
}

Summary CompatCache::summary() {
  Summary s;
  // The engine text is filled before loading, so it is present even when reading the cache fails.
  s.engine = engine_;
  try {
    load_cache();
    std::lock_guard lock(LOCK);
    s.unsupported_architectures = BAD_ARCH;
    s.files_checked = PROBED.size();
  } catch (...) {
  }
  return s;
}

CompatCache& process_cache(const std::filesystem::path& data_dir) {
  // A local static is built once, at the first call; the data_dir passed by later calls is
  // ignored, and the engine version is read only that once.
  static CompatCache cache(data_dir, engine_version());
  return cache;
}

}  // namespace quorvel::runtime::compat
