/*
 * Lists the models folder: gguf_files walks the folder for sorted ".gguf" regular files. describe
 * fills a ModelInfo for each from its size, header architecture and cached verdict, and
 * list_models marks the ones loaded. Failures are absorbed at each level: filesystem calls use
 * error codes, a throwing verdict becomes untested, and any other exception ends the list with
 * what was gathered.
 */
#include "engine/model_listing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "runtime/gguf_head.h"
#include "runtime/hardware.h"

namespace quorvel::engine {

namespace fs = std::filesystem;

namespace {

using runtime::hardware::BYTES_PER_GB;

bool is_gguf(const fs::path& p) {
  const std::string name = p.filename().string();
  constexpr std::string_view EXT = ".gguf";
  // The match is case-sensitive, so ".GGUF" files are not listed.
  return name.size() >= EXT.size() && name.compare(name.size() - EXT.size(), EXT.size(), EXT) == 0;
}

// Files under `dir` ending in ".gguf". Symbolic links to files count;
// linked folders are not entered, so a link loop cannot trap the listing.
std::vector<fs::path> gguf_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  // An iteration error stops the walk, and the files found before it are kept.
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows symbolic links, which is why linked files are listed.
    if (is_gguf(it->path()) && it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

ModelInfo describe(const fs::path& dir, const fs::path& file, runtime::compat::CompatCache& cache) {
  ModelInfo info;
  info.name = file.lexically_relative(dir).generic_string();
  info.path = file.string();
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(file, ec);
  // Example: 1610612736 bytes divided by 2^30 is 1.5, giving 1.50. A size that cannot be read
  // gives 0.
  info.size_gb = ec ? 0.0 : std::round(static_cast<double>(bytes) / BYTES_PER_GB * 100.0) / 100.0;
  info.arch = runtime::gguf_head::model_arch(file);
  try {
    const runtime::compat::Verdict v = cache.verdict(file, info.arch);
    info.compat = v.status;
    info.compat_hint = v.hint;
  } catch (...) {
    info.compat = std::string(runtime::compat::UNTESTED);
    info.compat_hint.clear();
  }
  return info;
}

}  // namespace

nlohmann::ordered_json to_json(const ModelInfo& info) {
  return nlohmann::ordered_json{{"name", info.name},     {"path", info.path},     {"size_gb", info.size_gb},
                                {"arch", info.arch},     {"loaded", info.loaded}, {"compat", info.compat},
                                {"compat_hint", info.compat_hint}};
}

std::vector<ModelInfo> list_models(const fs::path& dir, const std::set<std::string>& loaded_names,
                                   runtime::compat::CompatCache& cache) {
  std::vector<ModelInfo> out;
  try {
    for (const fs::path& file : gguf_files(dir)) {
      ModelInfo info = describe(dir, file, cache);
      // The match is exact on the relative, "/"-separated name, so the same model loaded under a
      // different spelling is not marked.
      info.loaded = loaded_names.count(info.name) > 0;
      out.push_back(std::move(info));
    }
  } catch (...) {
    // What was described before the fault stays listed.
  }
  return out;
}

}  // namespace quorvel::engine
