#pragma once
// The models listing: every GGUF file under the models folder with what is
// known about it before loading (architecture, compatibility verdict).

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/compat.h"

namespace quorvel::engine {

// One GGUF file of the models folder.
struct ModelInfo {
  std::string name;             // path relative to the models folder, "/" between folders
  std::string path;             // full path of the file
  double size_gb = 0.0;         // bytes / 2^30, rounded to 2 decimals
  std::string arch;             // architecture from the GGUF header ("unknown" when unreadable)
  bool loaded = false;          // some role has a model of exactly this name loaded
  std::string compat = "untested";  // compatibility status: "ok", "unsupported" or "untested"
  std::string compat_hint;      // the verdict's sentence for the user, "" when none
};

// {"name", "path", "size_gb", "arch", "loaded", "compat", "compat_hint"} in that order.
nlohmann::ordered_json to_json(const ModelInfo& info);

// Every file ending in ".gguf" under `dir` at any depth, sorted by full path.
// `loaded_names` are the model names loaded in any role, compared exactly
// with each file's name. Verdicts come from `cache` without opening the
// files. A missing or unreadable folder gives an empty list; never throws.
std::vector<ModelInfo> list_models(const std::filesystem::path& dir, const std::set<std::string>& loaded_names,
                                   runtime::compat::CompatCache& cache);

}  // namespace quorvel::engine
