#pragma once
// Is the graphics card being used? A truthful answer from three kinds of
// evidence, strongest first: whether each shipped GPU library loads at all
// (decisive), whether llama.cpp says GPU offload is possible (authoritative
// when it says no), and which compute libraries the build ships. llama.cpp's
// system information only ever confirms a backend: one missing there proves
// nothing.
//
// A probe that cannot answer gives unknown (an empty optional), which never
// counts as "no". Each probe runs once per process and its answer, unknown
// included, is kept until reset_cache(). Nothing here throws.

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/backend.h"

namespace quorvel::runtime::gpu_probe {

// Compute libraries a build may ship, in this order.
inline constexpr std::array<std::string_view, 8> COMPUTE_TAGS{"cuda", "vulkan", "hip",  "sycl",
                                                              "metal", "cann",  "opencl", "blas"};
// The compute libraries that drive a graphics card.
inline constexpr std::array<std::string_view, 5> GPU_TAGS{"cuda", "vulkan", "hip", "sycl", "metal"};

using Tags = std::set<std::string>;
using Failures = std::map<std::string, std::string>;  // tag -> the loader's error text

// A tag's display name ("hip" is "ROCm"); a tag without one in upper case.
std::string pretty(std::string_view tag);

// The compute tags named by library file names: "ggml-<tag>" followed by
// ".dll", ".so" or ".dylib", case ignored, the tag matching exactly (so
// "ggml-cpu-cannonlake.dll" names none).
Tags parse_compiled(const std::vector<std::string>& filenames);

// The backends named in llama.cpp's system information: each name at the
// start or after a "|" that is followed by ":" ("cpu", or every compute tag
// it equals or contains). Feature flags ("AVX = 1") are not names. Invalid
// UTF-8 is replaced; empty text gives the empty set.
Tags parse_system_info(std::string_view text);

// The verdict from every probe's answer (each but `compiled` may be
// unknown): state "cpu_build", "working", "no_device", "broken" or
// "unknown", the engine label, a sentence for the user where one helps,
// and the shipped GPU tags sorted.
ComputeStatus verdict(const Tags& compiled, const std::optional<Tags>& active,
                      const std::optional<Failures>& failures, std::optional<bool> offload,
                      std::optional<bool> driver);

// The probes. compiled_backends: the compute libraries this build ships,
// as shared libraries in the library folders or linked into the program
// (empty for a CPU build, never unknown).
Tags compiled_backends();
std::optional<Failures> load_failures();
std::optional<Tags> active_backends();
std::optional<bool> gpu_offload_available();
std::optional<bool> nvidia_driver_present();

// Every probe, then the verdict; the fixed unknown record ("llama.cpp", no
// detail, no GPU tags) when anything goes wrong.
ComputeStatus describe();

// Forgets every kept probe answer.
void reset_cache();

}  // namespace quorvel::runtime::gpu_probe
