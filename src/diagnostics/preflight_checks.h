#pragma once
// The self-check's checks, one function each, in the order they run. Those
// that judge values take them as arguments, so each verdict can be tried
// without the machine; the rest look at the folders and files they are
// given. Any of them may throw: the run turns that into a failed check.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "diagnostics/preflight.h"
#include "runtime/backend.h"

namespace quorvel::diagnostics::preflight {

// The edition, the program's runtime and the operating system.
Check check_runtime(std::string_view edition_label, bool packaged);

// Other installed copies; there are no installer records to compare here.
Check check_install(bool packaged);

// Creates the data folder when missing, writes and removes a probe file in
// it, and reads its free space.
Check check_data_dir(const std::filesystem::path& dir);

// config.json read directly, a leading byte-order mark accepted.
Check check_config(const std::filesystem::path& config);

// Creates the logs folder when missing and writes a probe file there.
Check check_logs(const std::filesystem::path& dir);

// What the inference engine check needs to know.
struct EngineFacts {
  bool native = false;                  // the optional native engine module loaded
  bool llama = true;                    // llama.cpp usable
  std::string llama_version;            // "" when llama.cpp reports none
  std::string llama_error;              // why llama.cpp is not usable
  std::string edition, edition_label;   // this build's edition
  // The compute verdict (state, label, detail, GPU tags); asked only on a
  // GPU edition, and may throw.
  std::function<runtime::ComputeStatus()> describe;
};
Check check_backend(const EngineFacts& facts);

// Whether the Jinja renderer for models' own chat templates can be used.
Check check_templates();

// The models folder: present, readable, and how many ".gguf" files it holds.
Check check_models(const std::filesystem::path& dir);

// Installed memory in GB (0 when unknown) against the largest model.
struct LargestModel {
  std::string name;  // path relative to the models folder
  double size_gb = 0.0;
};
Check check_memory(double ram_gb, const std::optional<LargestModel>& largest);

// The largest ".gguf" file under `dir`, the first found of that size
// winning; none when there is none.
std::optional<LargestModel> largest_model(const std::filesystem::path& dir);

// The GPU placement settings as stored ("gpu_layers" as found, unreadable
// flags already false and 0) on this edition.
Check check_offload(const nlohmann::ordered_json& gpu_layers, bool cpu_moe, std::int64_t n_cpu_moe,
                    std::string_view edition, std::string_view edition_label, bool moe_supported);

// The public API's token (presence only) and whether it is required
// ("api_auth_required" as stored; absent or null counts as required).
Check check_api(std::string_view token, const nlohmann::ordered_json& auth_required);

// The bind address from $QUORVEL_HOST.
Check check_bind(const std::optional<std::string>& host_env);

// The engine port: free, held by Quorvel, or held by another program.
Check check_port(int port);

}  // namespace quorvel::diagnostics::preflight
