// Settings that change how a model loads (context size, GPU layers, expert
// placement, away mode) and the offload benchmark: stored, applied by
// reloading, rolled back when the model refuses them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <sstream>

#include "engine/quorvel_engine.h"
#include "engine_fixture.h"
#include "runtime/compat_backend.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::ordered_json;

// A context whose bookkeeping alone needs gigabytes: under AddressSpaceCap
// llama.cpp cannot create it.
constexpr std::int64_t REFUSED_CONTEXT = 1'000'000'000;

// Caps this process's address space a little above what it maps now, as on
// a machine with little memory to spare. Without the cap a refused context
// is refused only after the system has handed out, and llama.cpp has
// filled, gigabytes of memory.
class AddressSpaceCap {
 public:
  // Lowers only the soft limit, to the VmSize now mapped plus the headroom, for example 2 GiB
  // mapped and 1 GiB headroom gives a 3 GiB cap; setrlimit refuses a soft limit above a finite
  // hard limit, hence the clamp.
  explicit AddressSpaceCap(std::uint64_t headroom_bytes) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit capped = saved_;
    capped.rlim_cur = mapped_bytes() + headroom_bytes;
    if (saved_.rlim_max != RLIM_INFINITY) capped.rlim_cur = std::min<rlim_t>(capped.rlim_cur, saved_.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  }
  // Puts back the limits read at construction, so tests run after this one are not starved of
  // address space; raising the soft limit back up to the unchanged hard limit needs no privilege.
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &saved_); }
  // Copies are refused so that exactly one destructor restores the saved limits.
  AddressSpaceCap(const AddressSpaceCap&) = delete;
  AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;

 private:
  // VmSize is reported in kB: a line such as "VmSize:   204800 kB" has its leading blanks skipped
  // and its " kB" ignored by stoull, giving 204800 * 1024 bytes; with no such line the failure is
  // recorded and the cap falls to the headroom alone.
  static std::uint64_t mapped_bytes() {
    std::istringstream status(quorvel::test::read_text("/proc/self/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    ADD_FAILURE() << "no VmSize in /proc/self/status";
    return 0;
  }
  rlimit saved_{};
};

// ordered_json keeps members in insertion order, so comparing this list checks both which keys a
// result has and their order.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Registers one dense and one mixture-of-experts model, so expert placement can be checked on a
// model with experts and on one without.
class RoleSettings : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    add_model("tiny-dense", "tiny-dense.gguf");
    add_model("tiny-moe", "tiny-moe.gguf");
  }

  // The default role's backend as the llama.cpp backend, to read what it
  // was last given.
  runtime::CompatBackend& compat(QuorvelEngine& engine) {
    // The cast yields null unless the engine built the llama.cpp backend, which the expectation
    // reports.
    auto* b = dynamic_cast<runtime::CompatBackend*>(engine.backend());
    EXPECT_NE(b, nullptr);
    return *b;
  }
};

TEST_F(RoleSettings, ContextSizeRefusedByTheModelRollsBackAndReloads) {
#if defined(__SANITIZE_ADDRESS__)
  // The refusal is forced by an address-space cap, which AddressSanitizer's
  // shadow memory and allocator do not honour as a failed allocation.
  GTEST_SKIP() << "needs an address-space cap, which AddressSanitizer does not support";
#endif
  QuorvelEngine engine(options_);
  // The first, uncapped change succeeds and reloads, which sets the size the refused change must
  // revert to.
  ASSERT_TRUE(engine.load_model("tiny-dense"));
  EXPECT_EQ(engine.set_context_size(1024),
            (json{{"ok", true}, {"context_size", 1024}, {"reloaded", true}, {"max_ctx", 2048}}));
  EXPECT_EQ(compat(engine).context_size(), 1024);

  json refused;
  {
    // A 1 GiB headroom: the refused size and the reload back to 1024 both happen under the cap,
    // which is lifted at the end of the block before the checks.
    AddressSpaceCap cap(std::uint64_t{1} << 30);
    refused = engine.set_context_size(REFUSED_CONTEXT);
  }
  EXPECT_EQ(refused, (json{{"ok", false},
                           {"context_size", 1024},
                           {"error", "couldn't load the model at that size \u2014 reverted"}}));
  EXPECT_EQ(store::get("context_size"), 1024);
  EXPECT_EQ(engine.loaded_model(), "tiny-dense") << "loaded again with the previous size";
  EXPECT_EQ(compat(engine).context_size(), 1024);
  EXPECT_EQ(engine.roles_ps()["default"]["max_ctx"], 2048);

  // With no model there is nothing to refuse the size yet: stored as asked.
  engine.unload_model();
  // A numeric string is accepted and stored as the number 4096; without a loaded model nothing is
  // reloaded and no max_ctx is reported.
  EXPECT_EQ(engine.set_context_size("4096"), (json{{"ok", true}, {"context_size", 4096}, {"reloaded", false}}));
  EXPECT_EQ(store::get("context_size"), 4096);
}

TEST_F(RoleSettings, ContextSizeRefusedBeforeAnythingIsStored) {
  QuorvelEngine engine(options_);
  ASSERT_TRUE(engine.load_model("tiny-dense"));
  struct Case {
    json size;
    std::string error;
  };
  // Non-numeric, null and fractional input is "invalid", while 511 or less, whether given as a
  // number or a string, is "too small"; each is rejected before the store or the model is touched.
  for (const Case& c : std::vector<Case>{{"abc", "invalid size"},
                                         {nullptr, "invalid size"},
                                         {"12.5", "invalid size"},
                                         {511, "size too small"},
                                         {"511", "size too small"},
                                         {-1, "size too small"}}) {
    EXPECT_EQ(engine.set_context_size(c.size), (json{{"ok", false}, {"error", c.error}})) << c.size.dump();
  }
  // The stored size stays at 8192 and the model stays loaded, so a rejected value neither writes
  // nor reloads.
  EXPECT_EQ(store::get("context_size"), 8192);
  EXPECT_EQ(engine.loaded_model(), "tiny-dense");
}

TEST_F(RoleSettings, GpuLayersAreStoredClampedAndApplied) {
  QuorvelEngine engine(options_);
  struct Case {
    json asked, stored;
    int effective;
  };
  // Negatives clamp to -1, a fraction is cut to its whole part (12.7 to 12), a numeric string is
  // parsed, and null clears the setting, which is effectively 0 on this edition.
  const std::vector<Case> cases = {
      {-7, -1, -1}, {nullptr, nullptr, 0}, {3, 3, 3}, {"2", 2, 2}, {0, 0, 0}, {12.7, 12, 12}};
  for (const Case& c : cases) {
    EXPECT_EQ(engine.set_gpu_layers(c.asked),
              (json{{"ok", true}, {"gpu_layers", c.stored}, {"effective", c.effective}, {"reloaded", false}}))
        << c.asked.dump();
    EXPECT_EQ(store::get("gpu_layers"), c.stored);
  }
  // A non-numeric string is refused and leaves the last stored value, 12, in place.
  EXPECT_EQ(engine.set_gpu_layers("all"), (json{{"ok", false}, {"error", "invalid value"}}));
  EXPECT_EQ(store::get("gpu_layers"), 12);

  ASSERT_TRUE(engine.load_model("tiny-dense"));
  // With a model loaded the change reloads it, and the backend receives the new value.
  EXPECT_EQ(engine.set_gpu_layers(-1), (json{{"ok", true}, {"gpu_layers", -1}, {"effective", -1}, {"reloaded", true}}));
  EXPECT_EQ(compat(engine).gpu_layers(), -1);

  // Cleared on a GPU edition, the edition's default is every layer.
  options_.edition = "vulkan";
  // The role is built directly with the GPU edition so its default for a cleared setting can be
  // read.
  RoleInstance gpu_role("coder", options_);
  EXPECT_EQ(gpu_role.set_gpu_layers(nullptr),
            (json{{"ok", true}, {"gpu_layers", nullptr}, {"effective", -1}, {"reloaded", false}}));
}

TEST_F(RoleSettings, MoePlacementIsStoredAndReachesOnlyMoeModels) {
  QuorvelEngine engine(options_);
  // Whether placement is supported is reported on every call, but the settings are stored either
  // way.
  const bool supported = engine.moe_supported();
  struct Case {
    json cpu_moe, n_cpu_moe;
    bool stored_cpu_moe;
    int stored_n;
  };
  // Traced: any truthy value such as "yes" stores cpu_moe true; with cpu_moe true the count stores
  // 0; a negative or non-numeric count stores 0; "3" gives 3 and 2.9 gives 2.
  const std::vector<Case> cases = {{true, 12, true, 0},   {false, "3", false, 3}, {false, -4, false, 0},
                                   {0, "x", false, 0},    {"yes", nullptr, true, 0}, {nullptr, 2.9, false, 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(engine.set_moe_placement(c.cpu_moe, c.n_cpu_moe), (json{{"ok", true},
                                                                      {"cpu_moe", c.stored_cpu_moe},
                                                                      {"n_cpu_moe", c.stored_n},
                                                                      {"supported", supported},
                                                                      {"reloaded", false}}))
        << c.cpu_moe.dump() << ", " << c.n_cpu_moe.dump();
    EXPECT_EQ(store::get("cpu_moe"), c.stored_cpu_moe);
    EXPECT_EQ(store::get("n_cpu_moe"), c.stored_n);
  }

  // Storage is checked above before skipping, so only the backend part depends on the build.
  if (!supported) GTEST_SKIP() << "this llama.cpp build offers no expert placement";
  ASSERT_TRUE(engine.load_model("tiny-moe"));
  EXPECT_EQ(engine.set_moe_placement(false, 1)["reloaded"], true);
  EXPECT_FALSE(compat(engine).cpu_moe());
  EXPECT_EQ(compat(engine).n_cpu_moe(), 1);
  EXPECT_EQ(engine.set_moe_placement(true, 0)["reloaded"], true);
  EXPECT_TRUE(compat(engine).cpu_moe());

  // A dense model has no experts to place.
  ASSERT_TRUE(engine.load_model("tiny-dense"));
  // The stored cpu_moe is still true, but a dense model is loaded with placement off and no expert
  // count.
  EXPECT_FALSE(compat(engine).cpu_moe());
  EXPECT_EQ(compat(engine).n_cpu_moe(), 0);
}

TEST_F(RoleSettings, AwayModeAppliesThreadsAndReloadsEveryLoadedRoleInOrder) {
  // As the expected results show, logical is the first count, away mode uses the third (2) and
  // normal mode the second (1).
  options_.threads = runtime::hardware::ThreadCounts{3, 1, 2};
  QuorvelEngine engine(options_);
  ASSERT_EQ(engine.load_role("coder", "tiny-moe")["ok"], true);
  // The failed load leaves a role with no backend, which is left out of reloaded_roles and of
  // roles_ps.
  ASSERT_EQ(engine.load_role("empty", "no-such-model")["ok"], false);  // a role without a backend
  ASSERT_TRUE(engine.load_model("tiny-dense"));

  // The default role is reloaded before coder, although coder was loaded first.
  EXPECT_EQ(engine.set_away_mode(true), (json{{"ok", true},
                                              {"away_mode", true},
                                              {"threads", 2},
                                              {"logical", 3},
                                              {"reloaded", true},
                                              {"reloaded_roles", {"default", "coder"}}}));
  EXPECT_EQ(store::get("away_mode"), true);
  EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "2");
  EXPECT_EQ(compat(engine).threads(), 2);
  EXPECT_EQ(engine.roles_ps().size(), 2u);

  engine.unload_role("coder");
  engine.unload_model();
  // With every role unloaded there is nothing to reload, yet the thread count and environment
  // still change.
  EXPECT_EQ(engine.set_away_mode(false), (json{{"ok", true},
                                               {"away_mode", false},
                                               {"threads", 1},
                                               {"logical", 3},
                                               {"reloaded", false},
                                               {"reloaded_roles", json::array()}}));
  EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "1");
}

TEST_F(RoleSettings, BenchmarkIsRefusedWithoutTouchingSettings) {
  QuorvelEngine engine(options_);
  store::set("gpu_layers", 3);
  // The missing model is reported before the missing GPU support is checked.
  EXPECT_EQ(engine.benchmark_offload(), (json{{"ok", false}, {"error", "Load a model first."}}));
  ASSERT_TRUE(engine.load_model("tiny-dense"));
  EXPECT_EQ(engine.benchmark_offload(),
            (json{{"ok", false}, {"error", "This build has no GPU support to compare against."}}));
  EXPECT_EQ(store::get("gpu_layers"), 3);
}

// On a GPU edition the two passes run (here both on the processor, which is
// all this machine has) and the setting is put back, null included.
TEST_F(RoleSettings, BenchmarkTimesBothPlacementsAndRestoresTheSetting) {
  options_.edition = "vulkan";
  QuorvelEngine engine(options_);
  ASSERT_TRUE(engine.load_model("tiny-dense"));
  // A cleared setting and a numeric one must both come back exactly as they were, null included.
  for (const json& remembered : {json(nullptr), json(5)}) {
    SCOPED_TRACE(remembered.dump());
    store::set("gpu_layers", remembered);
    const json result = engine.benchmark_offload();
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(keys(result), (std::vector<std::string>{"ok", "model", "cpu", "gpu", "faster", "ratio", "current"}));
    EXPECT_EQ(result["model"], "tiny-dense");
    for (const char* pass : {"cpu", "gpu"}) {
      EXPECT_EQ(keys(result[pass]), (std::vector<std::string>{"ok", "tokens", "seconds", "tps", "load_seconds"}));
      EXPECT_GT(result[pass]["tokens"].get<int>(), 0);
      // Each pass generates at most 48 tokens and at least one.
      EXPECT_LE(result[pass]["tokens"].get<int>(), 48);
    }
    // The ratio must be at least 1 whichever pass won, and "faster" names the pass with more
    // tokens per second.
    EXPECT_GE(result["ratio"].get<double>(), 1.0);
    EXPECT_EQ(result["faster"], result["gpu"]["tps"] > result["cpu"]["tps"] ? "gpu" : "cpu");
    // A cleared setting is reported as current -1, the GPU edition's all-layers default.
    EXPECT_EQ(result["current"], remembered.is_null() ? -1 : 5);
    EXPECT_EQ(store::get("gpu_layers"), remembered);
    EXPECT_EQ(engine.loaded_model(), "tiny-dense");
    // After the passes the model is loaded again with the remembered setting, not with either
    // pass's placement.
    EXPECT_EQ(compat(engine).gpu_layers(), remembered.is_null() ? -1 : 5);
  }
}

}  // namespace
}  // namespace quorvel::engine::test
