/*
 * Works out whether llama.cpp's GPU libraries are in use by gathering five probe answers and
 * reducing them in verdict. compiled_backends lists the libraries found in the folders from
 * lib_dirs plus those in llama.cpp's backend registry. load_failures tries to open each shipped
 * .so file, active_backends and gpu_offload_available ask llama.cpp itself, and
 * nvidia_driver_present tries the driver library. Every probe goes through kept, which stores its
 * answer in one process-wide Cache under a single mutex until reset_cache clears it. describe runs
 * all five probes and hands the answers to verdict.
 */
#include "runtime/gpu_probe.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "ggml-backend.h"
#include "llama.h"
#include "platform/environment.h"
#include "platform/shared_library.h"
#include "platform/text.h"
#include "runtime/llama_info.h"

namespace quorvel::runtime::gpu_probe {

namespace fs = std::filesystem;

namespace {

// Only ASCII letters count, so a name in parse_system_info must begin with one.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

bool is_gpu_tag(std::string_view tag) { return std::find(GPU_TAGS.begin(), GPU_TAGS.end(), tag) != GPU_TAGS.end(); }

// Display names joined by ", ", with no leading separator: {"cuda","vulkan"} gives "CUDA, Vulkan".
std::string joined_pretty(const std::vector<std::string>& tags) {
  std::string out;
  for (const std::string& t : tags) out += (out.empty() ? "" : ", ") + pretty(t);
  return out;
}

// Where llama.cpp's shared libraries would be installed: beside the
// program, in its "lib" and "bin" sub-folders first.
std::vector<fs::path> lib_dirs() {
  // The order is lib, bin, then the program's own folder, and only folders that exist are kept.
  std::vector<fs::path> dirs;
  const fs::path exe = platform::executable_path();
  // With no known program path the list is empty, which load_failures turns into unknown.
  if (exe.empty()) return dirs;
  const fs::path base = exe.parent_path();
  for (const fs::path& dir : {base / "lib", base / "bin", base}) {
    std::error_code ec;
    if (fs::is_directory(dir, ec) && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

// The directory's file names, stopping at the first iteration error with the names read so far;
// `listed` tells whether the directory could be opened at all.
std::vector<std::string> listing(const fs::path& dir, bool& listed) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  listed = !ec;
  for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  return names;
}

// Compute libraries linked into the program itself rather than shipped
// beside it.
Tags linked_backends() {
  Tags tags;
  // llama.cpp is initialised first so that its backend registry is filled before it is read.
  ensure_llama_ready();
  for (std::size_t i = 0; i < ggml_backend_reg_count(); ++i) {
    const char* name = ggml_backend_reg_name(ggml_backend_reg_get(i));
    if (!name) continue;
    // Registry names are matched case-insensitively and exactly against COMPUTE_TAGS, so a "CPU"
    // entry adds nothing.
    const std::string lower = platform::to_lower(name);
    for (std::string_view tag : COMPUTE_TAGS)
      if (lower == tag) tags.insert(std::string(tag));
  }
  return tags;
}

// The outer optional of each slot means "already asked" and the inner one holds the probe's
// answer, so an unknown answer is kept just like a real one. compiled has no inner optional
// because that probe never gives unknown.
struct Cache {
  std::mutex lock;
  std::optional<Tags> compiled;
  std::optional<std::optional<Failures>> failures;
  std::optional<std::optional<Tags>> active;
  std::optional<std::optional<bool>> offload;
  std::optional<std::optional<bool>> driver;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Runs `probe` once per process (until reset_cache) and keeps its answer.
template <typename T, typename F>
T kept(std::optional<T>& slot, F probe) {
  {
    // The first lock only checks for a kept answer. The probe then runs without the lock, so a
    // slow probe does not hold up other callers.
    std::lock_guard guard(cache().lock);
    if (slot) return *slot;
  }
  T answer = probe();
  std::lock_guard guard(cache().lock);
  // If two threads both ran the probe, the first answer stored wins and both return it. A
  // reset_cache during a probe lets that probe's answer be stored afterwards.
  if (!slot) slot = answer;
  return *slot;
}

}  // namespace

std::string pretty(std::string_view tag) {
  // std::less<> allows lookup by string_view without building a std::string.
  static const std::map<std::string, std::string, std::less<>> names{
      {"cuda", "CUDA"}, {"vulkan", "Vulkan"}, {"hip", "ROCm"},     {"sycl", "SYCL"}, {"metal", "Metal"},
      {"cann", "CANN"}, {"opencl", "OpenCL"}, {"blas", "BLAS"},    {"cpu", "CPU"}};
  if (auto it = names.find(tag); it != names.end()) return it->second;
  // A tag missing from the table is simply upper-cased: "foo" shows as "FOO".
  return platform::to_upper(tag);
}

Tags parse_compiled(const std::vector<std::string>& filenames) {
  Tags tags;
  for (const std::string& filename : filenames) {
    const std::string name = platform::to_lower(filename);
    // Only names starting with "ggml-" count. The stem is the text between that five-character
    // prefix and the first matching extension: "ggml-cuda.dll" gives "cuda".
    if (name.rfind("ggml-", 0) != 0) continue;
    std::string stem;
    for (std::string_view ext : {".dll", ".so", ".dylib"}) {
      if (name.size() > ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
        stem = name.substr(5, name.size() - 5 - ext.size());
        break;
      }
    }
    // An empty stem, from a name with none of the three extensions, matches no tag.
    for (std::string_view tag : COMPUTE_TAGS)
      if (stem == tag) tags.insert(std::string(tag));
  }
  return tags;
}

// A small state machine: a name is read only at the start of the text or just after a "|", and
// everything else up to the next "|" is skipped. For "CPU : SSE3 = 1 | CUDA : ARCHS = 500" it
// yields cpu and cuda.
Tags parse_system_info(std::string_view text) {
  Tags tags;
  std::size_t i = 0;
  bool at_name_start = true;
  while (i < text.size()) {
    if (text[i] == '|') {
      at_name_start = true;
      ++i;
      continue;
    }
    if (!at_name_start) {
      ++i;
      continue;
    }
    at_name_start = false;
    while (i < text.size() && platform::is_blank(text[i])) ++i;
    // A segment not starting with a letter is given up, and because at_name_start is now false the
    // rest of it is skipped.
    if (i >= text.size() || !is_letter(text[i])) continue;
    const std::size_t start = i;
    while (i < text.size() && is_name_char(text[i])) ++i;
    const std::string name = platform::to_lower(text.substr(start, i - start));
    std::size_t j = i;
    while (j < text.size() && platform::is_blank(text[j])) ++j;
    // A name not followed by ":", as in "AVX = 1", is a feature flag and is ignored.
    if (j >= text.size() || text[j] != ':') continue;
    // "cpu" must match exactly, while compute tags match as substrings, so a name such as "CUDA0"
    // still gives cuda.
    if (name == "cpu") {
      tags.insert("cpu");
      continue;
    }
    for (std::string_view tag : COMPUTE_TAGS)
      if (name.find(tag) != std::string::npos) tags.insert(std::string(tag));
  }
  return tags;
}

// The checks run in a fixed order and the first one that decides returns: no GPU tag shipped, then
// library load failures, then llama.cpp's offload answer, then confirmation from the system
// information.
ComputeStatus verdict(const Tags& compiled, const std::optional<Tags>& active, const std::optional<Failures>& failures,
                      std::optional<bool> offload, std::optional<bool> driver) {
  ComputeStatus v;
  for (const std::string& tag : compiled)
    if (is_gpu_tag(tag)) v.gpu.push_back(tag);  // a std::set is already in alphabetical order
  // A build whose only compute tags are blas, cann or opencl counts as a CPU build.
  if (v.gpu.empty()) {
    v.state = "cpu_build";
    v.label = "llama.cpp (CPU)";
    return v;
  }
  const std::string shipped = joined_pretty(v.gpu);
  const bool cuda_shipped = std::find(v.gpu.begin(), v.gpu.end(), "cuda") != v.gpu.end();
  // Only a definite "no driver" counts; an unknown driver answer leaves no_driver false.
  const bool no_driver = driver.has_value() && !*driver;

  std::vector<std::string> broken;
  // A tag counts as broken only when its entry has non-empty error text; unknown failures means
  // nothing is broken.
  if (failures)
    for (const std::string& tag : v.gpu)
      if (auto it = failures->find(tag); it != failures->end() && !it->second.empty()) broken.push_back(tag);
  if (!broken.empty()) {
    // A CUDA load failure together with a known missing driver is reported as having no device
    // rather than as broken.
    if (std::find(broken.begin(), broken.end(), "cuda") != broken.end() && no_driver) {
      v.state = "no_device";
      v.label = "llama.cpp (CPU - no NVIDIA driver)";
      v.detail =
          "This is an NVIDIA build, but no NVIDIA graphics driver was found on this computer, so the processor is "
          "doing the work. If you do not have an NVIDIA card, the CPU or Vulkan edition is the one you want.";
      return v;
    }
    const std::string names = joined_pretty(broken);
    v.state = "broken";
    v.label = "llama.cpp (CPU - " + names + " unavailable)";
    v.detail = "This is the " + shipped + " edition, but its " + names +
               " library will not load on this computer, so everything is running on the processor. The graphics "
               "driver may need updating, or this edition may not suit this machine.";
    return v;
  }
  if (offload == true) {
    v.state = "working";
    v.label = "llama.cpp (" + shipped + ")";
    return v;
  }
  if (offload == false) {
    // The missing-driver reason is given only for a CUDA build with the driver known to be absent;
    // otherwise the sentence blames the lack of a suitable card.
    const std::string why = cuda_shipped && no_driver ? "no NVIDIA driver was found on this computer"
                                                       : "no " + shipped + "-capable graphics card was found";
    v.state = "no_device";
    v.label = "llama.cpp (CPU - no " + shipped + " device)";
    v.detail = "The " + shipped + " libraries loaded correctly, but " + why +
               ", so the processor is doing the work. On a machine without one that is expected, and the CPU edition "
               "is a much smaller download that does the same thing.";
    return v;
  }
  // With offload unknown, the state is "working" only when the system information names at least
  // one shipped GPU tag. A missing or unknown listing gives "unknown", never "no_device".
  const bool confirmed =
      active && std::any_of(v.gpu.begin(), v.gpu.end(), [&](const std::string& t) { return active->count(t) > 0; });
  v.state = confirmed ? "working" : "unknown";
  v.label = "llama.cpp (" + shipped + ")";
  return v;
}

Tags compiled_backends() {
  return kept(cache().compiled, [] {
    Tags tags;
    // Any exception keeps the tags gathered so far, which is why this probe never answers unknown.
    try {
      for (const fs::path& dir : lib_dirs()) {
        bool listed = false;
        for (const std::string& tag : parse_compiled(listing(dir, listed))) tags.insert(tag);
      }
      for (const std::string& tag : linked_backends()) tags.insert(tag);
    } catch (...) {
    }
    return tags;
  });
}

std::optional<Failures> load_failures() {
  // Unlike parse_compiled, only ".so" names are tried. The tag is the first COMPUTE_TAGS entry
  // found anywhere in the name, and names matching no tag are skipped.
  return kept(cache().failures, []() -> std::optional<Failures> {
    try {
      const std::vector<fs::path> dirs = lib_dirs();
      if (dirs.empty()) return std::nullopt;
      Failures failures;
      Tags loaded;
      for (const fs::path& dir : dirs) {
        bool listed = false;
        for (const std::string& filename : listing(dir, listed)) {
          const std::string name = platform::to_lower(filename);
          if (name.rfind("ggml-", 0) != 0 || name.size() < 8 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
          std::string tag;
          for (std::string_view t : COMPUTE_TAGS)
            if (name.find(t) != std::string::npos) {
              tag = t;
              break;
            }
          // Once a tag has loaded from any file, further files for it are not tried.
          if (tag.empty() || loaded.count(tag)) continue;
          std::string error;
          if (platform::SharedLibrary::open((dir / filename).string(), error)) {
            loaded.insert(tag);
            // A later success erases an earlier failure for the same tag, so a tag is listed only
            // if none of its files loaded.
            failures.erase(tag);
          } else {
            failures[tag] = error;
          }
        }
      }
      return failures;
    } catch (...) {
      return std::nullopt;
    }
  });
}

std::optional<Tags> active_backends() {
  return kept(cache().active, []() -> std::optional<Tags> {
    try {
      ensure_llama_ready();
      const char* info = llama_print_system_info();
      return parse_system_info(info ? std::string_view(info) : std::string_view());
    } catch (...) {
      return std::nullopt;
    }
  });
}

std::optional<bool> gpu_offload_available() {
  return kept(cache().offload, []() -> std::optional<bool> {
    try {
      ensure_llama_ready();
      return llama_supports_gpu_offload();
    } catch (...) {
      return std::nullopt;
    }
  });
}

std::optional<bool> nvidia_driver_present() {
  return kept(cache().driver, []() -> std::optional<bool> {
    try {
      // The driver's own library, never shipped with the program.
      std::string error;
      // The library name is given without a folder, so the system loader's search path decides
      // where it is looked for.
      return platform::SharedLibrary::open("libcuda.so.1", error) != nullptr;
    } catch (...) {
      return std::nullopt;
    }
  });
}

ComputeStatus describe() {
  // The probe order here does not change their answers, because each is kept independently.
  try {
    const Tags compiled = compiled_backends();
    const auto active = active_backends();
    const auto failures = load_failures();
    const auto offload = gpu_offload_available();
    const auto driver = nvidia_driver_present();
    return verdict(compiled, active, failures, offload, driver);
  } catch (...) {
    // Any exception gives a default-constructed ComputeStatus instead of a verdict.
    return ComputeStatus{};
  }
}

void reset_cache() {
  // All five slots are cleared under the lock together, so the next calls run every probe again.
  std::lock_guard guard(cache().lock);
  cache().compiled.reset();
  cache().failures.reset();
  cache().active.reset();
  cache().offload.reset();
  cache().driver.reset();
}

}  // namespace quorvel::runtime::gpu_probe
