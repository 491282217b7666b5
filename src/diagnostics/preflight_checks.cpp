/*
 * Implements the individual self-checks, each returning a Check built by make with a fixed id and
 * label. The folder checks create missing data and logs folders and probe them for writing; the
 * others read what they are given or the filesystem. check_models and largest_model both walk the
 * models folder recursively and count only regular files ending in ".gguf", in any letter case.
 * The backend, offload, API and bind checks only judge the facts passed in, so callers decide
 * where those facts come from.
 */
#include "diagnostics/preflight_checks.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <cstdio>
#include <system_error>

#include "platform/files.h"
#include "platform/loose_json.h"
#include "platform/read_data_file.h"
#include "platform/records/records.h"
#include "platform/text.h"
#include "runtime/hardware.h"
#include "runtime/jinja_template.h"

namespace quorvel::diagnostics::preflight {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Bytes per gigabyte as the hardware module counts them, so sizes here agree with its figures.
constexpr double GB = runtime::hardware::BYTES_PER_GB;

std::string one_decimal(double value) { return platform::fixed(value, 1); }

Check make(std::string_view id, std::string_view label, std::string_view status, std::string detail,
           std::string fix = "") {
  return Check{std::string(id), std::string(label), std::string(status), std::move(detail), std::move(fix)};
}

// Whether `dir` takes new files: the error text, empty when it does.
std::string probe_write(const fs::path& dir) {
  // The message of the probe's error code, or empty when the probe reports no error.
  const std::error_code ec = platform::probe_write(dir);
  return ec ? ec.message() : "";
}

// Creates `dir` when it is missing. Returns the error text, empty when the
// folder is there.
std::string ensure_folder(const fs::path& dir) {
  std::error_code ec;
  // An existing folder is accepted without any creation attempt.
  if (fs::is_directory(dir, ec)) return "";
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  // Re-checked after creation, since the path could be something other than a folder.
  if (!fs::is_directory(dir, ec)) return "not a folder";
  return "";
}

bool is_gguf(const fs::path& path) {
  // Compares the lowered extension, so "model.GGUF" counts as a model file.
  std::string ext = platform::to_lower(path.extension().string());
  return ext == ".gguf";
}

}  // namespace

Check check_runtime(std::string_view edition_label, bool packaged) {
  std::string os = "Linux";
  struct utsname u {};
  // Falls back to plain "Linux" when uname fails.
  if (::uname(&u) == 0) os = std::string(u.sysname) + " " + u.release;
  return make("runtime", "Runtime", OK,
              std::string(edition_label) + " edition | glibc " + gnu_get_libc_version() + " on " + os + " (" +
                  (packaged ? "packaged" : "source") + ")");
}

Check check_install(bool packaged) {
  // Both outcomes are OK; the detail only says whether the install was looked at.
  if (!packaged) return make("install", "Installation", OK, "running from source - not checked");
  return make("install", "Installation", OK, "not applicable");
}

Check check_data_dir(const fs::path& dir) {
  const std::string d = dir.string();
  // The folder must exist and accept a probe file before free space is measured; either failure is
  // a FAIL with its own fix.
  if (std::string e = ensure_folder(dir); !e.empty())
    return make("data_dir", "Data folder", FAIL, d + " - " + e,
                "Quorvel can't create its data folder. Check the permissions on your user profile folder.");
  if (std::string e = probe_write(dir); !e.empty())
    return make("data_dir", "Data folder", FAIL, d + " - " + e,
                "Quorvel can't write to its data folder, so settings and chats won't save. Check folder "
                "permissions, or whether antivirus is blocking it.");
  std::error_code ec;
  const fs::space_info space = fs::space(dir, ec);
  // Unreadable free space is not a failure, so the check passes with just the path.
  if (ec) return make("data_dir", "Data folder", OK, d);
  const double free_gb = static_cast<double>(space.available) / GB;
  // Below _MIN_FREE_GB, for example 1.5 GB available, the result is a warning reading "1.5 GB
  // free".
  if (free_gb < _MIN_FREE_GB)
    return make("data_dir", "Data folder", WARN, d + " - " + one_decimal(free_gb) + " GB free",
                "Low disk space. Chats and logs may fail to save.");
  return make("data_dir", "Data folder", OK, d + " - " + one_decimal(free_gb) + " GB free");
}

Check check_config(const fs::path& config) {
  const std::string cfg = config.string();
  const std::string fix =
      "Your settings file is unreadable, so Quorvel is running on defaults. Rename it and restart to start fresh.";
  std::optional<std::string> text;
  try {
    text = platform::read_data_file(config, 1);
  } catch (const platform::UnreadableFile& e) {
    return make("config", "Settings file", FAIL, cfg + " - " + e.reason(), fix);
  }
  // No text means the file is absent, which is normal before any setting has been saved.
  if (!text) return make("config", "Settings file", OK, cfg + " - not created yet (defaults in use)");
  std::string_view body = *text;
  // A UTF-8 byte order mark is dropped so a file saved with one still parses.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  json parsed;
  try {
    parsed = json::parse(body);
  } catch (const std::exception& e) {
    return make("config", "Settings file", FAIL, cfg + " - " + platform::json_error_text(e.what()), fix);
  }
  // Valid JSON that is not an object, such as an array, fails the same way as a parse error, with
  // the same fix.
  if (!parsed.is_object()) return make("config", "Settings file", FAIL, cfg + " - top level is not an object", fix);
  // The count is the number of top-level keys.
  return make("config", "Settings file", OK, cfg + " - " + std::to_string(parsed.size()) + " settings");
}

Check check_logs(const fs::path& dir) {
  std::string e = ensure_folder(dir);
  // The write probe runs only once the folder exists; either error gives a warning rather than a
  // failure, since logging is not essential.
  if (e.empty()) e = probe_write(dir);
  if (!e.empty())
    return make("logs", "Logs", WARN, dir.string() + " - " + e,
                "Logs can't be written, so problem reports will be empty. Check folder permissions.");
  return make("logs", "Logs", OK, dir.string());
}

Check check_backend(const EngineFacts& facts) {
  // An empty engine version is shown as "?".
  const std::string ver = " " + (facts.llama_version.empty() ? std::string("?") : facts.llama_version);
  // With the native module present the check always passes; llama.cpp is mentioned only as the
  // fallback beside it.
  if (facts.native)
    return make("backend", "Inference engine", OK, facts.llama ? "native + llama.cpp" + ver + " fallback" : "native");
  if (!facts.llama)
    return make("backend", "Inference engine", FAIL, "none available - " + facts.llama_error,
                "No inference engine could be loaded, so no model will run. This usually means the install is "
                "incomplete - reinstall Quorvel.");
  // Without a GPU edition or a describe function, llama.cpp passing is enough, and no GPU probe is
  // run.
  if (!records::is_gpu_edition(facts.edition) || !facts.describe)
    return make("backend", "Inference engine", OK, "llama.cpp" + ver);
  runtime::ComputeStatus v;
  try {
    // A throwing probe is not held against the engine; it passes without GPU details.
    v = facts.describe();
  } catch (...) {
    return make("backend", "Inference engine", OK, "llama.cpp" + ver);
  }
  // A "broken" or "cpu_build" state fails, "no_device" warns, and any other state passes with the
  // GPU tags listed, for example "(tag1, tag2)".
  if (v.state == "broken")
    return make("backend", "Inference engine", FAIL, "llama.cpp" + ver + " - " + v.label, v.detail.value_or(""));
  if (v.state == "cpu_build")
    return make("backend", "Inference engine", FAIL, "llama.cpp" + ver + " - no GPU backend in this build",
                "This is the " + facts.edition_label +
                    " build but its engine is a CPU-only one, so your graphics card will not be used. Reinstall "
                    "this edition, or use the CPU edition instead.");
  if (v.state == "no_device")
    return make("backend", "Inference engine", WARN, "llama.cpp" + ver + " - " + v.label, v.detail.value_or(""));
  std::string tags;
  for (const std::string& tag : v.gpu) tags += (tags.empty() ? "" : ", ") + tag;
  return make("backend", "Inference engine", OK, "llama.cpp" + ver + " (" + tags + ")");
}

Check check_templates() {
  try {
    // A minimal chat template is rendered with one user message; any exception means the renderer
    // cannot be used, which is a warning because built-in templates remain.
    runtime::JinjaChatTemplate probe(
        "{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}"
        "{% if add_generation_prompt %}assistant:{% endif %}",
        "");
    probe.render("", {runtime::Message{"user", "hello"}});
  } catch (const std::exception& e) {
    return make("templates", "Prompt templates", WARN, std::string("chat-template renderer unavailable - ") + e.what(),
                "Models will fall back to built-in prompt templates. Reinstall Quorvel.");
  }
  return make("templates", "Prompt templates", OK, "model's own template preferred, built-in as fallback");
}

Check check_models(const fs::path& dir) {
  const std::string d = dir.string();
  std::error_code ec;
  // Errors from exists count as "not found" too.
  if (!fs::exists(dir, ec))
    return make("models", "Models folder", FAIL, d + " - not found",
                "Set your models folder in Settings > Models, or put .gguf files in the default folder.");
  // Opening the folder once first separates a permission problem, with its own fix, from other
  // errors before the recursive walk.
  fs::directory_iterator first(dir, ec);
  if (ec) {
    if (platform::is_permission_error(ec))
      return make("models", "Models folder", FAIL, d + " - access denied",
                  "Quorvel isn't allowed to read your models folder. Check its permissions, or pick a different "
                  "folder in Settings > Models.");
    return make("models", "Models folder", FAIL, d + " - " + ec.message(), "Quorvel couldn't open your models folder.");
  }
  int count = 0;
  double total = 0.0;
  try {
    // Unreadable subfolders are skipped; other walk errors throw and are caught below.
    for (const auto& entry : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
      if (!is_gguf(entry.path())) continue;
      std::error_code size_ec;
      if (!entry.is_regular_file(size_ec)) continue;
      const auto size = entry.file_size(size_ec);
      ++count;
      // A model whose size cannot be read still counts, but adds nothing to the total.
      if (!size_ec) total += static_cast<double>(size);
    }
  } catch (const fs::filesystem_error& e) {
    return make("models", "Models folder", FAIL, d + " - " + e.code().message(), "Couldn't scan your models folder.");
  }
  if (count == 0)
    return make("models", "Models folder", WARN, d + " - no .gguf files",
                "No models found. Download a .gguf model into this folder, or point Settings > Models somewhere "
                "else.");
  return make("models", "Models folder", OK,
              d + " - " + std::to_string(count) + " model(s), " + one_decimal(total / GB) + " GB");
}

std::optional<LargestModel> largest_model(const fs::path& dir) {
  std::optional<LargestModel> best;
  std::error_code ec;
  // The error-code form of the walk ends quietly on the first error and returns what was found so
  // far, never throwing.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_gguf(it->path())) continue;
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const double size_gb = static_cast<double>(it->file_size(size_ec)) / GB;
    // Files whose size cannot be read are skipped.
    if (size_ec) continue;
    // Only a strictly larger file replaces the best, so the first of two equal sizes wins. The
    // name is the path relative to `dir` with forward slashes.
    if (!best || size_gb > best->size_gb)
      best = LargestModel{it->path().lexically_relative(dir).generic_string(), size_gb};
  }
  return best;
}

Check check_memory(double ram_gb, const std::optional<LargestModel>& largest) {
  // Zero, negative or NaN memory all take this branch, so unknown memory never warns.
  if (!(ram_gb > 0.0)) return make("memory", "Memory", OK, "couldn't read installed RAM");
  std::string detail = one_decimal(ram_gb) + " GB installed";
  if (!largest) return make("memory", "Memory", OK, detail);
  detail += "; largest model " + largest->name + " is " + one_decimal(largest->size_gb) + " GB";
  // With 16 GB of RAM, a 30 GB model (over 24) warns, while a 20 GB model passes with a note that
  // it will page from disk.
  if (largest->size_gb > ram_gb * 1.5)
    return make("memory", "Memory", WARN, detail,
                largest->name +
                    " is far larger than this machine's RAM. It will still load - models are memory-mapped, so it "
                    "pages from disk - but expect it to be very slow. A smaller quantisation would run much better.");
  if (largest->size_gb > ram_gb)
    return make("memory", "Memory", OK,
                detail + " (larger than RAM; it will page from disk and run slower, but it will work)");
  return make("memory", "Memory", OK, detail);
}

Check check_offload(const json& gpu_layers, bool cpu_moe, std::int64_t n_cpu_moe, std::string_view edition,
                    std::string_view edition_label, bool moe_supported) {
  // A null setting means automatic; the effective count still comes from the hardware module for
  // this edition.
  const bool set = !gpu_layers.is_null();
  const int layers = runtime::hardware::effective_gpu_layers(gpu_layers, edition);
  const std::string how = set ? "" : " (automatic)";
  std::string detail;
  // Negative means as many layers as fit, positive an exact count, and 0 CPU only.
  if (layers < 0)
    detail = "as many layers as fit" + how;
  else if (layers > 0)
    detail = std::to_string(layers) + " layer(s) on GPU" + how;
  else
    detail = "CPU only" + how;
  // CPU_MOE takes precedence over a per-layer count when both are set.
  if (cpu_moe)
    detail += ", MoE experts kept on CPU";
  else if (n_cpu_moe > 0)
    detail += ", MoE experts on CPU for the first " + std::to_string(n_cpu_moe) + " layer(s)";
  const std::string label(edition_label);
  // Only an explicit, non-zero layer setting on a non-GPU edition warns; an automatic setting
  // never does.
  if (set && layers != 0 && !records::is_gpu_edition(edition))
    return make("offload", "GPU offload", WARN, detail + " - but this is the " + label + " edition",
                "The " + label +
                    " build has no GPU support compiled in, so this setting does nothing. Install the Vulkan, CUDA 12 "
                    "or CUDA 13 edition to use a graphics card.");
  // An expert placement the engine cannot honour warns, whichever of the two settings asked for
  // it.
  if ((cpu_moe || n_cpu_moe > 0) && !moe_supported)
    return make("offload", "GPU offload", WARN, detail + " - the engine in this build can't do it",
                "This engine predates separate placement of Mixture-of-Experts weights, so the setting is ignored. A "
                "newer Quorvel will honour it.");
  return make("offload", "GPU offload", OK, detail);
}

Check check_api(std::string_view token, const json& auth_required) {
  // A token made only of whitespace counts as no key.
  if (platform::trim(token).empty())
    return make("api", "Local API", WARN, "no key yet",
                "Restart Quorvel to generate an API key, or open Settings > Local API.");
  // An absent setting counts as required; only a value that truthy() rejects gives the warning.
  const bool required = auth_required.is_null() || platform::truthy(auth_required);
  if (!required)
    return make("api", "Local API", WARN, "key present, but NOT required",
                "Any program on this computer can currently use your model. Turn on 'Require the key' in Settings "
                "> Local API.");
  return make("api", "Local API", OK, "key present, required");
}

Check check_bind(const std::optional<std::string>& host_env) {
  std::string host = host_env ? std::string(platform::trim(*host_env)) : std::string();
  if (host.empty()) host = "127.0.0.1";
  if (host == "127.0.0.1" || host == "localhost" || host == "::1")
    return make("bind", "Network exposure", OK, host + " - this computer only");
  return make("bind", "Network exposure", WARN, host + " - reachable from your network",
              "QUORVEL_HOST is set to a non-local address, so other machines can reach this engine. Keep the API key "
              "required, or unset QUORVEL_HOST.");
}

}  // namespace quorvel::diagnostics::preflight
