// The compute verdict: what evidence of a graphics card counts, and what
// only looks like it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/gpu_probe.h"

namespace quorvel::runtime::gpu_probe {
namespace {

// Table-driven check of verdict: each case gives compiled backend tags, then active tags from
// system info, load failures, an offload flag and a driver flag, where std::nullopt means that
// evidence is unknown. Each case expects a state, a label and a phrase the detail must contain.
TEST(GpuProbe, VerdictWeighsTheEvidenceInOrder) {
  struct Case {
    std::string name;
    Tags compiled;
    std::optional<Tags> active;
    std::optional<Failures> failures;
    std::optional<bool> offload, driver;
    std::string state, label, detail_has;
  };
  // Some cases show the order of weighing. A cuda failure entry with empty text still yields
  // "working". A compiled vulkan that system info does not list gives "unknown", not "no_device".
  // With two backends shipped, the label names CUDA before Vulkan although vulkan is written
  // first.
  const std::vector<Case> cases{
      {"cpu build", {}, Tags{"cpu"}, Failures{}, false, std::nullopt, "cpu_build", "llama.cpp (CPU)", ""},
      {"cpu build with blas", {"blas"}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "cpu_build",
       "llama.cpp (CPU)", ""},
      {"vulkan working", {"vulkan"}, std::nullopt, Failures{}, true, std::nullopt, "working", "llama.cpp (Vulkan)", ""},
      {"cuda without driver", {"cuda"}, std::nullopt, Failures{{"cuda", "libcudart.so: not found"}}, true, false,
       "no_device", "llama.cpp (CPU - no NVIDIA driver)", "no NVIDIA graphics driver"},
      {"cuda broken, driver there", {"cuda"}, std::nullopt, Failures{{"cuda", "bad"}}, true, true, "broken",
       "llama.cpp (CPU - CUDA unavailable)", "its CUDA library will not load"},
      {"cuda broken, driver unknown", {"cuda"}, std::nullopt, Failures{{"cuda", "bad"}}, true, std::nullopt, "broken",
       "llama.cpp (CPU - CUDA unavailable)", ""},
      {"empty failure text is no failure", {"cuda"}, std::nullopt, Failures{{"cuda", ""}}, true, std::nullopt,
       "working", "llama.cpp (CUDA)", ""},
      {"vulkan, no device", {"vulkan"}, std::nullopt, Failures{}, false, std::nullopt, "no_device",
       "llama.cpp (CPU - no Vulkan device)", "no Vulkan-capable graphics card was found"},
      {"cuda, no device, no driver", {"cuda"}, std::nullopt, Failures{}, false, false, "no_device",
       "llama.cpp (CPU - no CUDA device)", "no NVIDIA driver was found on this computer"},
      {"missing from system info proves nothing", {"vulkan"}, Tags{"cpu"}, std::nullopt, std::nullopt, std::nullopt,
       "unknown", "llama.cpp (Vulkan)", ""},
      {"system info confirms", {"vulkan"}, Tags{"vulkan", "cpu"}, std::nullopt, std::nullopt, std::nullopt,
       "working", "llama.cpp (Vulkan)", ""},
      {"two shipped", {"vulkan", "cuda", "blas"}, std::nullopt, std::nullopt, true, std::nullopt, "working",
       "llama.cpp (CUDA, Vulkan)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // verdict works only on these five arguments and probes nothing on the machine, so every case
    // can be run anywhere.
    const ComputeStatus v = verdict(c.compiled, c.active, c.failures, c.offload, c.driver);
    EXPECT_EQ(v.state, c.state);
    EXPECT_EQ(v.label, c.label);
    // A detail must exist whenever a phrase is expected, and for every "broken" or "no_device"
    // state even without one, as in "cuda broken, driver unknown". In all other cases it must be
    // absent.
    EXPECT_EQ(v.detail.has_value(), !c.detail_has.empty() || c.state == "broken" || c.state == "no_device");
    if (!c.detail_has.empty()) {
      // value_or("") makes a missing detail fail the find instead of throwing.
      EXPECT_NE(v.detail.value_or("").find(c.detail_has), std::string::npos) << v.detail.value_or("");
    }
    // The expected gpu list is the compiled tags minus "blas", in Tags' own iteration order. A
    // blas-only build still counts as "cpu_build".
    std::vector<std::string> gpu;
    for (const std::string& t : c.compiled)
      if (t != "blas") gpu.push_back(t);
    EXPECT_EQ(v.gpu, gpu);
  }
}

// Only files named ggml-<name> with a .dll, .so or .dylib ending count, matched in any case. CPU
// variants, the bare ggml library, lib-prefixed names and .a archives are ignored.
TEST(GpuProbe, ParsesShippedLibrariesAndSystemInformation) {
  EXPECT_EQ(parse_compiled({"ggml-cuda.dll", "ggml-vulkan.so", "GGML-BLAS.DLL", "ggml-cpu-cannonlake.dll", "ggml.dll",
                            "ggml-hip.dylib", "libggml-sycl.so", "ggml-metal.a"}),
            (Tags{"blas", "cuda", "hip", "vulkan"}));

  struct Case {
    std::string text;
    Tags tags;
  };
  // Only section names followed by a colon count, with spaces and a trailing _N index dropped.
  // "CUDA = 1" has no colon, "9cuda" starts with a digit and the non-UTF-8 bytes are skipped, so
  // "Metal : 1" alone yields metal.
  const std::vector<Case> cases{
      {"", {}},
      {"CUDA : ARCHS = 890 | USE_GRAPHS = 1 | CPU : SSE3 = 1 | AVX = 1 |", {"cuda", "cpu"}},
      {"CPU : SSE3 = 1 | AVX2 = 1 | LLAMAFILE = 1 | OPENMP = 1 | REPACK = 1 |", {"cpu"}},
      {"  Vulkan_0 : x | BLAS:y", {"vulkan", "blas"}},
      {"CUDA = 1 | 9cuda : 1", {}},
      {"\xff\xfe | Metal : 1", {"metal"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_system_info(c.text), c.tags) << c.text;

  // pretty has its own name for hip; a tag it does not know comes back in upper case.
  EXPECT_EQ(pretty("hip"), "ROCm");
  EXPECT_EQ(pretty("zdnn"), "ZDNN");
}

TEST(GpuProbe, ThisCpuBuildSaysSoAndKeepsItsAnswers) {
  // reset_cache comes first so probes from earlier tests in this process cannot supply the
  // answers. The repeated describe at the end must then match the first one.
  reset_cache();
  EXPECT_EQ(compiled_backends(), Tags{});
  const ComputeStatus first = describe();
  EXPECT_EQ(first.state, "cpu_build");
  EXPECT_EQ(first.label, "llama.cpp (CPU)");
  // On this build offload is known to be unavailable (false), not left unknown.
  EXPECT_EQ(gpu_offload_available(), std::optional<bool>(false));
  const auto active = active_backends();
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->count("cpu"));
  EXPECT_EQ(describe().label, first.label);
}

}  // namespace
}  // namespace quorvel::runtime::gpu_probe
