/*
 * Exercises the hardware helpers, each a pure function of its arguments except where it reads the
 * live machine or the process environment. Memory figures come from meminfo text, thread counts
 * from a logical processor count, and GPU layers from a JSON setting and an edition name. The
 * backend choice takes a forced name and two availability flags. The last two tests change process
 * environment variables: QUORVEL_BACKEND is unset again, while the OpenMP variables stay as
 * set_thread_environment leaves them.
 */
#include "runtime/hardware.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/records/records.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace quorvel::runtime::hardware {
namespace {

using json = nlohmann::ordered_json;

// hardware_info converts kB to MB (divides by 1024) and takes used = total minus MemAvailable. It
// falls back to MemFree when MemAvailable is absent or 0, and counts everything as used when
// neither is present. Example: 16384000 kB total is 16000 MB; 8192000 kB available leaves 8000 MB
// used. A missing, zero or unreadable MemTotal zeroes both figures. Line order and unrelated lines
// do not matter.
TEST(HardwareInfo, ReadsMemoryFromMeminfoText) {
  struct Case {
    const char* what;
    std::string meminfo;
    double total_mb, used_mb;
  };
  const std::vector<Case> cases = {
      {"available memory", "MemTotal:       16384000 kB\nMemFree:         1024000 kB\nMemAvailable:    8192000 kB\n", 16000.0, 8000.0},
      {"available 0 falls back to free", "MemTotal: 2048 kB\nMemFree: 1024 kB\nMemAvailable: 0 kB\n", 2.0, 1.0},
      {"no available line falls back to free", "MemFree: 512 kB\nMemTotal: 2048 kB\n", 2.0, 1.5},
      {"nothing available: all in use", "MemTotal: 2048 kB\n", 2.0, 2.0},
      {"no total", "MemFree: 512 kB\nMemAvailable: 512 kB\n", 0.0, 0.0},
      {"zero total", "MemTotal: 0 kB\nMemAvailable: 512 kB\n", 0.0, 0.0},
      {"garbled total", "MemTotal: lots kB\nMemAvailable: 512 kB\n", 0.0, 0.0},
      {"other lines may be anything", "Weird line\nHugePages: ?? \nMemTotal: 4096 kB\nMemAvailable: 1024 kB", 4.0, 3.0},
      {"empty", "", 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The thread count is passed through unchanged, including 0.
    const HardwareInfo info = hardware_info(c.meminfo, 12);
    EXPECT_DOUBLE_EQ(info.ram_total_mb, c.total_mb);
    EXPECT_DOUBLE_EQ(info.ram_used_mb, c.used_mb);
    EXPECT_EQ(info.cpu_threads, 12);
  }
  EXPECT_EQ(hardware_info("", 0).cpu_threads, 0);
}

// The live machine's figures vary, so only their bounds and the match with
// platform::logical_processors are checked.
TEST(HardwareInfo, DescribesThisMachine) {
  const HardwareInfo info = hardware_info();
  EXPECT_EQ(info.cpu_threads, static_cast<int>(platform::logical_processors()));
  EXPECT_GT(info.ram_total_mb, 0.0);
  EXPECT_GE(info.ram_used_mb, 0.0);
  EXPECT_LE(info.ram_used_mb, info.ram_total_mb);
}

// normal is the logical count capped at 4. away is one less than logical but never below normal:
// 16 gives 15, and 5 gives 4. A count of 0 means unknown and is treated as 4 throughout.
TEST(ThreadCounts, AwayModeLeavesOneProcessorFree) {
  struct Case {
    unsigned logical;
    ThreadCounts expected;
  };
  const std::vector<Case> cases = {
      {16, {16, 4, 15}}, {8, {8, 4, 7}}, {5, {5, 4, 4}}, {4, {4, 4, 4}},
      {2, {2, 2, 2}},    {1, {1, 1, 1}}, {0, {4, 4, 4}},  // unknown count
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logical);
    const ThreadCounts t = thread_counts(c.logical);
    EXPECT_EQ(t.logical, c.expected.logical);
    EXPECT_EQ(t.normal, c.expected.normal);
    EXPECT_EQ(t.away, c.expected.away);
  }
}

// A null setting is automatic: -1 on the vulkan and cuda editions, 0 on cpu and source. An
// explicit number is used on any edition. A string is trimmed and must be a whole integer, so " 12
// " gives 12 while "20.5" and "abc" give 0. A float is truncated (20.7 gives 20). Booleans and
// arrays give 0, and 2^40 is clamped to 2147483647.
TEST(EffectiveGpuLayers, AutomaticDependsOnTheEditionAndAChoiceIsHonoured) {
  struct Case {
    json setting;
    const char* edition;
    int expected;
  };
  const std::vector<Case> cases = {
      {nullptr, "vulkan", -1}, {nullptr, "cuda12", -1}, {nullptr, "cuda13", -1}, {nullptr, "cpu", 0},
      {nullptr, "source", 0},  {0, "vulkan", 0},        {20, "vulkan", 20},       {20, "cpu", 20},
      {-1, "cpu", -1},         {"abc", "vulkan", 0},    {" 12 ", "vulkan", 12},   {"20.5", "vulkan", 0},
      {20.7, "vulkan", 20},    {true, "vulkan", 0},     {json::array(), "vulkan", 0},
      {json(1ULL << 40), "vulkan", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.dump() + " on " + c.edition);
    EXPECT_EQ(effective_gpu_layers(c.setting, c.edition), c.expected);
  }
}

// Matching ignores case. "Radeon Graphics" with no model number, Vega and APU count as integrated,
// while a Radeon RX number such as 7900 XTX does not.
TEST(LooksIntegrated, MatchesIntegratedAdapterNamesInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Intel(R) Iris(R) Xe Graphics", true},
      {"Intel(R) UHD Graphics 620", true},
      {"Intel(R) HD Graphics 530", true},
      {"AMD Radeon(TM) Graphics", true},
      {"AMD RADEON GRAPHICS", true},
      {"Radeon RX Vega 11", true},
      {"AMD APU", true},
      {"NVIDIA GeForce RTX 4090", false},
      {"AMD Radeon RX 7900 XTX", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(looks_integrated(name), expected) << name;
  }
}

// A non-empty forced name wins even when that backend is unavailable, and an empty one counts as
// unset. Otherwise compat is chosen when llama is available, native when only native is, and
// compat when neither is.
TEST(BackendChoice, ForcedNameWinsAndLlamaIsPreferred) {
  struct Case {
    std::optional<std::string> forced;
    bool llama, native;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"native", true, false, "native"}, {"", true, true, "compat"},       {std::nullopt, true, true, "compat"},
      {std::nullopt, false, true, "native"}, {std::nullopt, false, false, "compat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forced.value_or("(unset)") + (c.llama ? " llama" : "") + (c.native ? " native" : ""));
    EXPECT_EQ(choose_backend(c.forced, c.llama, c.native), c.expected);
  }

  // default_backend takes the forced name from QUORVEL_BACKEND; an empty value behaves like no
  // variable.
  platform::set_env("QUORVEL_BACKEND", "native");
  EXPECT_EQ(default_backend(false), "native");
  platform::set_env("QUORVEL_BACKEND", "");
  EXPECT_EQ(default_backend(true), "compat");
  platform::unset_env("QUORVEL_BACKEND");
  EXPECT_EQ(default_backend(true), "compat");
}

// OMP_PLACES and OMP_PROC_BIND are set beforehand to show that set_thread_environment removes
// them, not just leaves them alone. It also pins OMP_NUM_THREADS to 4 and sets the KMP variables.
TEST(ThreadEnvironment, FixesOpenMpBeforeTheEngineLoads) {
  platform::set_env("OMP_PLACES", "cores");
  platform::set_env("OMP_PROC_BIND", "close");
  set_thread_environment();
  EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "4");
  EXPECT_EQ(platform::get_env("KMP_AFFINITY"), "granularity=fine,scatter");
  EXPECT_EQ(platform::get_env("KMP_BLOCKTIME"), "infinite");
  EXPECT_EQ(platform::get_env("OMP_PLACES"), std::nullopt);
  EXPECT_EQ(platform::get_env("OMP_PROC_BIND"), std::nullopt);

  // A later call overwrites the thread count that set_thread_environment wrote.
  set_omp_threads(15);
  EXPECT_EQ(platform::get_env("OMP_NUM_THREADS"), "15");
}

}  // namespace
}  // namespace quorvel::runtime::hardware
