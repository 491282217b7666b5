#pragma once
// What this llama.cpp build is known to run, so a user is not made to wait
// for gigabytes to load only to learn that a model's architecture is not
// supported.
//
// Two sources of knowledge, cheapest first: architectures learned to fail
// (by a real load or a probe; every file of that family is then known at
// once), and a vocabulary-only probe of one file, run only on request.
// Everything learned is kept in "model-compat.json" in the data folder and
// tied to the llama.cpp version: a new engine starts from nothing, since it
// may run what the old one could not.
//
// Nothing here throws to its callers; unknown is reported as "untested",
// never as unsupported.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

namespace quorvel::runtime::compat {

// Verdict statuses. "untested" means nothing is known and is kept apart from "ok".
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view UNSUPPORTED = "unsupported";
inline constexpr std::string_view UNTESTED = "untested";

// The cache file's name in the data folder.
inline constexpr std::string_view CACHE_NAME = "model-compat.json";

// What is known about one model file.
struct Verdict {
  std::string status;  // OK, UNSUPPORTED or UNTESTED
  std::string arch;    // the architecture name
  std::string reason;  // technical reason, empty when none
  std::string hint;    // a sentence for the user, empty when none

  bool operator==(const Verdict&) const = default;
};

// {"status", "arch", "reason", "hint"} in that order.
nlohmann::ordered_json to_json(const Verdict& v);

// What has been learned, for diagnostics.
struct Summary {
  std::string engine;                                           // the engine version text
  std::map<std::string, std::string> unsupported_architectures; // name -> reason
  std::size_t files_checked = 0;                                // number of probe results
};

// The version text of the llama.cpp build in use ("?" when it reports none).
std::string engine_version();

// One compatibility cache, stored in `data_dir`. All members are safe to
// call from any thread; the stored file is read once, at the first call.
class CompatCache {
 public:
  // `engine` is the version text the stored knowledge is tied to.
  CompatCache(std::filesystem::path data_dir, std::string engine);

  // What is known about a file without opening it (its size and time are
  // looked at): a learned failure of its architecture, else its probe
  // result, else "untested".
  Verdict verdict(const std::filesystem::path& path, std::string_view arch);

  // The verdict, settled by opening the file's vocabulary through llama.cpp
  // when nothing is known yet. An architecture error is learned for `arch`;
  // any other failure marks this file (until it changes) as not opening.
  Verdict probe(const std::filesystem::path& path, std::string_view arch);

  // Learns that `arch` does not load (an empty reason becomes "this engine
  // doesn't support it"). Empty or "unknown" names are ignored.
  void remember_failure(std::string_view arch, std::string_view reason);

  // Forgets a learned failure of `arch` after a model of it loaded.
  void remember_success(std::string_view arch);

  // Forgets everything learned and stores the empty cache.
  void forget_failures();

  Summary summary();

  // Reads the stored cache, once; later calls do nothing. A file missing,
  // malformed or written for another engine version leaves memory empty.
  void load_cache();

 private:
  // A file as it was when probed: path text, size, modification seconds.
  using FileKey = std::tuple<std::string, std::int64_t, std::int64_t>;

  static FileKey key(const std::filesystem::path& path);
  Verdict verdict_locked(const FileKey& key, const std::string& arch) const;
  void save();

  const std::filesystem::path data_dir_;
  const std::string engine_;

  mutable std::mutex LOCK;                      // guards the three members below
  std::map<std::string, std::string> BAD_ARCH;  // learned failures: normalised name -> reason
  std::map<FileKey, std::string> PROBED;        // probe results: file -> "ok" or "bad"
  bool loaded_ = false;                         // the stored cache has been read

  std::mutex save_lock_;  // one save at a time, so an older snapshot never lands last
};

// The program's cache, tied to the linked llama.cpp's version; made in
// `data_dir` at the first call, which later calls share.
CompatCache& process_cache(const std::filesystem::path& data_dir);

}  // namespace quorvel::runtime::compat
