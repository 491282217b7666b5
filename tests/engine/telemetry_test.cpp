/*
 * Unit tests for the engine's telemetry: text parsers for CPU and GPU readings, samplers that read
 * from a temporary directory and a recorded-answer program runner, and the system_info facts map.
 * The parser tests feed literal text and check the parsed number or name. The sampler tests build
 * a TelemetrySources whose file paths all sit under a TempDir and whose `run` answers from the
 * FakePrograms map, then check both the readings and how often each program was run. The
 * SystemInfo fixture also sets environment variables and loads the store before each test and
 * restores OMP_NUM_THREADS after it.
 */
#include "engine/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/records/records.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using std::nullopt;

// The same load, or both unknown.
void expect_load(const std::optional<double>& actual, const std::optional<double>& expected) {
  // ASSERT stops this helper before `*actual` is dereferenced below when one side is empty; the
  // streamed text shows the value that was actually read.
  ASSERT_EQ(actual.has_value(), expected.has_value()) << (actual ? std::to_string(*actual) : "none");
  if (expected) {
    EXPECT_DOUBLE_EQ(*actual, *expected);
  }
}

// ---- the parsers ---------------------------------------------------------

std::optional<double> load_between(const std::string& before, const std::string& after) {
  // Parse failures become nullopt here, so the case table below expects "unknown" both for text
  // that won't parse and for a load that can't be computed.
  const auto a = telemetry::parse_proc_stat(before);
  const auto b = telemetry::parse_proc_stat(after);
  if (!a || !b) return nullopt;
  return telemetry::cpu_load(*a, *b);
}

TEST(CpuLoad, ComparesTwoProcStatSamples) {
  struct Case {
    const char* what;
    std::string before, after;
    std::optional<double> expected;
  };
  // Worked example, "half busy": work goes from 200 to 300 and idle from 800 to 900, so 100 of 200
  // elapsed ticks are work, giving 50. In "iowait is idle time", 50 of 200 ticks are work, giving
  // 25. In the guest case, counting guest again would give 200 of 300 ticks; the expected 50 shows
  // it is not counted twice. In "one decimal", 2 of 3 ticks gives 66.67, shown as 66.7.
  const std::vector<Case> cases = {
      {"half busy", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4\n", "cpu  150 0 150 900 0 0 0 0 0 0\n", 50.0},
      {"every column but idle and iowait is work", "cpu 0 0 0 0 0 0 0 0", "cpu 10 10 10 30 10 10 10 10", 60.0},
      {"iowait is idle time", "cpu 0 0 0 100 100 0 0 0", "cpu 0 0 50 200 150 0 0 0", 25.0},
      {"guest time is inside user time, not added again", "cpu 100 0 0 100 0 0 0 0 100 0",
       "cpu 200 0 0 200 0 0 0 0 200 0", 50.0},
      {"one decimal", "cpu 0 0 0 0", "cpu 2 0 0 1", 66.7},
      {"all idle", "cpu 5 0 0 100", "cpu 5 0 0 200", 0.0},
      {"kernels with four columns", "cpu 1 2 3 4", "cpu 2 3 4 5", 75.0},
      {"per-processor lines before it are not the total", "cpu0 0 0 0 0\ncpu 0 0 0 0\n", "cpu0 9 0 0 0\ncpu 5 0 0 5\n", 50.0},
      {"iowait stepping back cannot go over 100", "cpu 0 0 0 100 50 0 0 0", "cpu 100 0 0 100 0 0 0 0", 100.0},
      {"no time passed", "cpu 1 2 3 4", "cpu 1 2 3 4", nullopt},
      {"counters went back", "cpu 100 0 0 100", "cpu 1 0 0 1", nullopt},
      {"no total line", "cpu0 1 2 3 4\nintr 1 2\n", "cpu 2 3 4 5", nullopt},
      {"too few columns", "cpu 1 2 3", "cpu 2 3 4 5", nullopt},
      {"not numbers", "cpu a b c d", "cpu 2 3 4 5", nullopt},
      {"empty", "", "cpu 2 3 4 5", nullopt},
  };
  // SCOPED_TRACE tags each failure with the case name, because all the cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_load(load_between(c.before, c.after), c.expected);
  }
}

// The cases show that only the device class text (VGA compatible, 3D or Display controller) picks
// a line, not the slot or the device name. The name is the text after the last colon, and an empty
// string means no card was found.
TEST(GpuName, TakesTheFirstDisplayControllerFromLspci) {
  struct Case {
    const char* what;
    std::string output;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"desktop",
       "00:00.0 Host bridge: Intel Corporation 8th Gen Core Processor Host Bridge/DRAM Registers (rev 07)\n"
       "01:00.0 VGA compatible controller: NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)\n"
       "01:00.1 Audio device: NVIDIA Corporation GA102 High Definition Audio Controller (rev a1)\n",
       "NVIDIA Corporation GA102 [GeForce RTX 3090] (rev a1)"},
      {"the first of two cards",
       "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 630 (Mobile)\n"
       "01:00.0 3D controller: NVIDIA Corporation TU117M [GeForce GTX 1650 Mobile / Max-Q] (rev a1)\n",
       "Intel Corporation UHD Graphics 630 (Mobile)"},
      {"3D controller", "41:00.0 3D controller: NVIDIA Corporation GA100 [A100 PCIe 40GB] (rev a1)\n",
       "NVIDIA Corporation GA100 [A100 PCIe 40GB] (rev a1)"},
      {"display controller",
       "c1:00.0 Display controller: Advanced Micro Devices, Inc. [AMD/ATI] Aldebaran/MI200 [Instinct MI210] (rev 02)",
       "Advanced Micro Devices, Inc. [AMD/ATI] Aldebaran/MI200 [Instinct MI210] (rev 02)"},
      {"a bus numbered 3d is not a 3D controller",
       "3d:00.0 Ethernet controller: Intel Corporation Ethernet Connection X722 for 10GbE SFP+ (rev 09)\n"
       "03:00.0 VGA compatible controller: ASPEED Technology, Inc. ASPEED Graphics Family (rev 41)\n",
       "ASPEED Technology, Inc. ASPEED Graphics Family (rev 41)"},
      {"a device named after DisplayPort is not a display controller",
       "00:1f.3 Audio device: Intel Corporation Cannon Lake PCH cAVS (DisplayPort audio)\n"
       "00:02.0 VGA compatible controller: Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]\n",
       "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]"},
      {"slot with a domain", "0000:01:00.0 VGA compatible controller: Matrox Electronics Systems Ltd. G200eR2\n",
       "Matrox Electronics Systems Ltd. G200eR2"},
      {"the text after the last colon", "01:00.0 VGA compatible controller: Vendor: Model X\n", "Model X"},
      {"no graphics", "00:00.0 Host bridge: Intel Corporation Device 3e30\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(telemetry::gpu_name_from_lspci(c.output), c.expected);
  }
}

TEST(GpuName, ReadsTheNvidiaDriversModelLine) {
  // The value after "Model:" is taken with the spaces and tabs before it trimmed, and the other
  // lines are ignored.
  EXPECT_EQ(telemetry::gpu_name_from_nvidia_driver("Model: \t\t NVIDIA GeForce RTX 4090\nIRQ:   \t\t 142\n"
                                                   "GPU UUID: \t GPU-0a1b\nVideo BIOS: \t 95.02.18.80.5f\n"),
            "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(telemetry::gpu_name_from_nvidia_driver("IRQ: 142\n"), "");
  EXPECT_EQ(telemetry::gpu_name_from_nvidia_driver(""), "");
}

TEST(GpuLoad, NvidiaSmiGivesANumberOrNothing) {
  // Only the first line counts: a blank first line gives unknown even when a number follows. A
  // trailing dot is accepted, but a lone dot, two dots, a sign or any text is rejected.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"37\n", 37.0},
      {" 37.5 \n12\n", 37.5},  // the first card
      {"0\n", 0.0},            // idle is a reading, not unknown
      {"5.", 5.0},
      {"[N/A]\n", nullopt},
      {"[Not Supported]\n", nullopt},
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.\n", nullopt},
      {"1.2.3\n", nullopt},
      {"-5\n", nullopt},
      {".\n", nullopt},
      {"\n37\n", nullopt},
      {"", nullopt},
  };
  for (const auto& [output, expected] : cases) {
    SCOPED_TRACE(output);
    expect_load(telemetry::parse_nvidia_smi(output), expected);
  }
}

TEST(GpuLoad, BusyCountersGiveTheBusiestCard) {
  // The result is the highest reading, capped at 100 (250 gives 100). Readings that are not
  // numbers are skipped, and an empty or all-bad list gives unknown.
  const std::vector<std::pair<std::vector<std::string>, std::optional<double>>> cases = {
      {{"40\n"}, 40.0},
      {{"40\n", "75\n"}, 75.0},
      {{"0\n", "0\n"}, 0.0},
      {{"250\n"}, 100.0},
      {{"garbage", "12\n"}, 12.0},  // a card that gives no number is left out
      {{"garbage", ""}, nullopt},
      {{}, nullopt},
  };
  for (const auto& [readings, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(readings));
    expect_load(telemetry::gpu_busy_load(readings), expected);
  }
}

TEST(OmpThreads, IsAWholeNumberOrNothing) {
  // Unset, empty and "0" all give nullopt. Surrounding spaces and a leading plus are accepted, and
  // "-1" is returned as it is.
  const std::vector<std::pair<std::optional<std::string>, std::optional<long long>>> cases = {
      {nullopt, nullopt}, {"", nullopt}, {"0", nullopt}, {"4", 4}, {" 8 ", 8}, {"+2", 2}, {"-1", -1},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EXPECT_EQ(telemetry::omp_threads(value), expected);
  }
  // Any text that is not a whole number, including a lone sign, throws instead of being read as
  // unknown.
  for (const char* bad : {"abc", "4x", "4.5", "+"}) {
    EXPECT_THROW(telemetry::omp_threads(std::string(bad)), std::invalid_argument) << bad;
  }
}

// ---- the samplers over fixture sources -------------------------------------

// Stands in for lspci and nvidia-smi, counting how often each runs.
struct FakePrograms {
  // A program with no entry here answers with a default-constructed ProcessResult.
  std::map<std::string, platform::ProcessResult> results;  // by program name; missing: not installed
  // std::atomic can be neither copied nor moved, so the entries are built in place by operator[],
  // and increments from many threads don't race.
  std::map<std::string, std::atomic<int>> runs;
  // A non-zero delay makes runs from several threads overlap in time.
  std::chrono::milliseconds delay{0};

  TelemetrySources::Runner runner() {
    // Creating both counters before any thread runs means the lambda only calls `at`, which never
    // inserts into the map; a concurrent insert would race, and `at` throws for any other program
    // name.
    runs["lspci"];
    runs["nvidia-smi"];
    // The lambda captures `this`, so the FakePrograms must outlive every TelemetrySources built
    // from it; as a fixture member it does.
    return [this](const std::vector<std::string>& args, std::chrono::milliseconds) {
      std::this_thread::sleep_for(delay);
      ++runs.at(args.front());
      auto it = results.find(args.front());
      return it == results.end() ? platform::ProcessResult{} : it->second;
    };
  }
};

platform::ProcessResult printed(const std::string& output, int exit_code = 0) {
  // The timeout cases below use the same aggregate with its second flag set to true.
  return platform::ProcessResult{true, false, exit_code, output};
}

class TelemetrySamplers : public ::testing::Test {
 protected:
  // Every path points into the temp directory, which starts empty, so a source is missing until a
  // test writes it.
  TelemetrySources sources() {
    TelemetrySources s;
    s.proc_stat = dir_ / "stat";
    s.drm_dir = dir_ / "drm";
    s.nvidia_driver_dir = dir_ / "nvidia";
    s.run = programs_.runner();
    return s;
  }

  // Writes to <dir>/drm/<card>/device/gpu_busy_percent, the layout the busy-counter sampler is
  // expected to scan.
  void add_busy_counter(const std::string& card, const std::string& value) {
    fs::create_directories(dir_ / "drm" / card / "device");
    test::write_text(dir_ / "drm" / card / "device" / "gpu_busy_percent", value);
  }

  test::TempDir dir_;
  FakePrograms programs_;
};

TEST_F(TelemetrySamplers, CpuLoadNeedsAPreviousSample) {
  Telemetry t(sources());
  // A missing /proc/stat file gives unknown and leaves no sample behind, so the next call still
  // counts as the first.
  EXPECT_EQ(t.cpu_percent(), nullopt) << "no /proc/stat";
  test::write_text(dir_ / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  EXPECT_EQ(t.cpu_percent(), nullopt) << "first sample";
  test::write_text(dir_ / "stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
  EXPECT_EQ(t.cpu_percent(), 50.0);
  test::write_text(dir_ / "stat", "cpu  150 0 150 1100 0 0 0 0 0 0\n");
  // The third reading is compared with the second, not the first: idle grows by 200 while work
  // stays the same, giving 0.
  EXPECT_EQ(t.cpu_percent(), 0.0);
}

TEST_F(TelemetrySamplers, GpuNameIsDetectedOnceEvenWhenAskedAtOnce) {
  programs_.results["lspci"] = printed("01:00.0 VGA compatible controller: NVIDIA Corporation AD102 [GeForce RTX 4090]\n");
  // With the 200 ms delay, all eight threads ask for the name while the first detection is still
  // running.
  programs_.delay = 200ms;
  Telemetry t(sources());
  std::vector<std::thread> threads;
  std::vector<std::string> names(8);
  // The `names` vector is sized before the threads start, so it never reallocates, and each thread
  // writes only its own slot.
  for (std::size_t i = 0; i < names.size(); ++i) threads.emplace_back([&, i] { names[i] = t.gpu(); });
  for (auto& th : threads) th.join();
  for (const std::string& name : names) EXPECT_EQ(name, "NVIDIA Corporation AD102 [GeForce RTX 4090]");
  EXPECT_EQ(t.gpu(), names[0]);
  // A single lspci run shows that concurrent first calls wait for one detection and later calls
  // reuse the cached name.
  EXPECT_EQ(programs_.runs["lspci"].load(), 1);
}

TEST_F(TelemetrySamplers, GpuNameFallsBackToTheNvidiaDriver) {
  fs::create_directories(dir_ / "nvidia" / "0000:01:00.0");
  test::write_text(dir_ / "nvidia" / "0000:01:00.0" / "information", "Model: \t NVIDIA GeForce RTX 3060\n");
  struct Case {
    const char* what;
    std::optional<platform::ProcessResult> lspci;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"lspci not installed", nullopt, "NVIDIA GeForce RTX 3060"},
      {"lspci failed", printed("01:00.0 VGA compatible controller: Garbage\n", 1), "NVIDIA GeForce RTX 3060"},
      {"lspci timed out", platform::ProcessResult{true, true, -1, "01:00.0 VGA compat"}, "NVIDIA GeForce RTX 3060"},
      {"lspci names no card", printed("00:00.0 Host bridge: Intel Corporation Device 3e30\n"), "NVIDIA GeForce RTX 3060"},
      {"lspci wins", printed("01:00.0 VGA compatible controller: NVIDIA Corporation GA106\n"), "NVIDIA Corporation GA106"},
  };
  // Each case builds a new Telemetry, because a cached name would otherwise carry over from the
  // previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's lspci answer, so "not installed" really has no entry.
    programs_.results.erase("lspci");
    if (c.lspci) programs_.results["lspci"] = *c.lspci;
    // The cases show that output from an lspci run that failed or timed out is ignored, and that
    // the driver file is used whenever lspci names no card.
    EXPECT_EQ(Telemetry(sources()).gpu(), c.expected);
  }

  fs::remove_all(dir_ / "nvidia");
  programs_.results.erase("lspci");
  EXPECT_EQ(Telemetry(sources()).gpu(), "") << "no source names a card";
}

TEST_F(TelemetrySamplers, GpuLoadFromBusyCountersElseFromNvidiaSmi) {
  const std::string nvidia = "01:00.0 VGA compatible controller: NVIDIA Corporation AD102 [GeForce RTX 4090]\n";
  const std::string amd = "03:00.0 VGA compatible controller: Advanced Micro Devices, Inc. [AMD/ATI] Navi 31\n";
  struct Case {
    const char* what;
    std::map<std::string, std::string> counters;  // card → gpu_busy_percent
    std::string lspci;
    std::optional<platform::ProcessResult> smi;
    std::optional<double> expected;
    int smi_runs;
  };
  // nvidia-smi runs only when no card has a busy counter and the lspci output is `nvidia`. A file
  // under a connector entry such as card0-DP-1 is not taken as a card.
  const std::vector<Case> cases = {
      {"busy counters", {{"card0", "33\n"}, {"card1", "12\n"}}, amd, nullopt, 33.0, 0},
      {"busy counters come first", {{"card1", "7\n"}}, nvidia, printed("45\n"), 7.0, 0},
      {"an idle card reads 0", {{"card0", "0\n"}}, amd, nullopt, 0.0, 0},
      {"connectors are not cards", {{"card0-DP-1", "50\n"}}, nvidia, printed("45\n"), 45.0, 1},
      {"nvidia-smi on NVIDIA", {}, nvidia, printed("45\n"), 45.0, 1},
      {"nvidia-smi failed", {}, nvidia, printed("45\n", 9), nullopt, 1},
      {"nvidia-smi timed out", {}, nvidia, platform::ProcessResult{true, true, -1, "4"}, nullopt, 1},
      {"nvidia-smi not installed", {}, nvidia, nullopt, nullopt, 1},
      {"no NVIDIA card: nvidia-smi is not run", {}, amd, printed("45\n"), nullopt, 0},
      {"no card at all", {}, "", printed("45\n"), nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an empty drm directory and fresh program answers, because the
    // counters and the results map are shared across cases.
    fs::remove_all(dir_ / "drm");
    for (const auto& [card, value] : c.counters) add_busy_counter(card, value);
    programs_.results.clear();
    programs_.results["lspci"] = printed(c.lspci);
    if (c.smi) programs_.results["nvidia-smi"] = *c.smi;
    // Resets the run count so `smi_runs` counts only this case's runs.
    programs_.runs["nvidia-smi"] = 0;

    Telemetry t(sources());
    expect_load(t.gpu_percent(), c.expected);
    EXPECT_EQ(programs_.runs["nvidia-smi"].load(), c.smi_runs);
  }
}

TEST_F(TelemetrySamplers, BusyCountersAreLookedForOnce) {
  Telemetry t(sources());
  // Nothing exists under drm yet, so the first look finds no counters.
  EXPECT_FALSE(t.gpu_pdh_init());
  add_busy_counter("card0", "20\n");
  // The result of the first look is kept, so a card that appears afterwards is not seen by this
  // instance.
  EXPECT_FALSE(t.gpu_pdh_init()) << "a card appearing later is not looked for again";

  Telemetry fresh(sources());
  EXPECT_TRUE(fresh.gpu_pdh_init());
  EXPECT_EQ(fresh.gpu_percent_pdh(), 20.0);
  test::write_text(dir_ / "drm" / "card0" / "device" / "gpu_busy_percent", "64\n");
  // Only the set of counter files is found once; each reading opens the file again.
  EXPECT_EQ(fresh.gpu_percent_pdh(), 64.0) << "each reading reads the counter again";
  fs::remove_all(dir_ / "drm");
  EXPECT_EQ(fresh.gpu_percent_pdh(), nullopt) << "a counter that cannot be read is not 0";
}

TEST(TelemetryLive, ReadsThisMachine) {
  // The default-constructed Telemetry reads the real machine, so only ranges are checked here.
  Telemetry t;
  EXPECT_EQ(t.cpu_percent(), nullopt);
  // The wait lets the CPU counters advance between the two samples.
  std::this_thread::sleep_for(200ms);
  const std::optional<double> cpu = t.cpu_percent();
  ASSERT_TRUE(cpu.has_value()) << "/proc/stat gave no second reading";
  EXPECT_GE(*cpu, 0.0);
  EXPECT_LE(*cpu, 100.0);

  // Whatever this machine has: a name or "", a load or unknown, never a failure.
  const std::string name = t.gpu();
  // A detected name is expected to come without its trailing line break.
  EXPECT_EQ(name.find('\n'), std::string::npos);
  if (const std::optional<double> gpu = t.gpu_percent()) {
    EXPECT_GE(*gpu, 0.0);
    EXPECT_LE(*gpu, 100.0);
  }
}

// ---- the facts map ---------------------------------------------------------

class SystemInfo : public TelemetrySamplers {
 protected:
  // The fixture's TempDir already exists when SetUp runs, so the store can be pointed at it.
  void SetUp() override {
    // Saved so that TearDown can restore the caller's value.
    saved_omp_ = platform::get_env("OMP_NUM_THREADS");
    platform::set_env("OMP_NUM_THREADS", "6");
    // Set before store::load() so the store reads and writes under the temp directory rather than
    // the user's data.
    platform::set_env("QUORVEL_HOME", (dir_ / "data").string());
    store::load();
    // These answers let gpu_name and gpu_percent come from lspci and nvidia-smi, as no busy
    // counters exist.
    programs_.results["lspci"] = printed("01:00.0 VGA compatible controller: NVIDIA Corporation AD102\n");
    programs_.results["nvidia-smi"] = printed("45\n");
    // A first CPU sample is present, so the first system_info call gives null for cpu_percent and
    // a later call can compute a load.
    test::write_text(dir_ / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  }

  void TearDown() override {
    platform::unset_env("QUORVEL_HOME");
    if (saved_omp_) {
      platform::set_env("OMP_NUM_THREADS", *saved_omp_);
    } else {
      platform::unset_env("OMP_NUM_THREADS");
    }
  }

  // ordered_json keeps insertion order, so the returned list also checks the order of the keys.
  static std::vector<std::string> keys(const json& info) {
    std::vector<std::string> out;
    for (const auto& [key, value] : info.items()) out.push_back(key);
    return out;
  }

  // A default role with a.gguf, an "api" role with b.gguf, a third role
  // with a.gguf again, and a role with a backend but no model.
  static EngineFacts loaded_facts() {
    EngineFacts facts;
    facts.runner = "compat";
    facts.compute_backend = "llama.cpp (CPU)";
    facts.loaded_model = "a.gguf";
    facts.max_ctx = 4096;
    // The role models and RAM figures drive ram_mb and loaded_models: 100 + 50.5 + 25 = 175.5, the
    // model-less role's 999 is not counted, and a.gguf appears only once.
    facts.roles = {{"a.gguf", true, 100.0}, {"b.gguf", true, 50.5}, {"a.gguf", true, 25.0}, {nullopt, true, 999.0}};
    facts.resident_roles = json{{"default", {{"model", "a.gguf"}, {"max_ctx", 4096}}},
                                {"api", {{"model", "b.gguf"}, {"max_ctx", 2048}}},
                                {"third", {{"model", "a.gguf"}, {"max_ctx", 4096}}}};
    // Only the second and third values are checked below, as threads_normal and threads_away.
    facts.threads = runtime::hardware::ThreadCounts{8, 4, 7};
    facts.edition = "vulkan";
    return facts;
  }

  std::optional<std::string> saved_omp_;
};

TEST_F(SystemInfo, DescribesAnEngineWithABackend) {
  // Store values set before the call appear in the map as away_mode and gpu_layers.
  store::set("away_mode", true);
  store::set("gpu_layers", 12);
  Telemetry t(sources());
  const json info = system_info(loaded_facts(), t);

  EXPECT_EQ(keys(info), (std::vector<std::string>{
                            "version", "runner", "backend", "ram_mb", "ram_total_mb", "ram_used_mb", "cpu_threads",
                            "cpu_percent", "gpu_name", "gpu_percent", "omp_threads", "away_mode", "threads_normal",
                            "threads_away", "loaded_model", "loaded_models", "roles", "native", "max_ctx", "gpu_layers",
                            "edition", "edition_label"}));
  EXPECT_EQ(info["version"], std::string(records::version()));
  EXPECT_EQ(info["runner"], "compat");
  EXPECT_EQ(info["backend"], "llama.cpp (CPU)");
  EXPECT_DOUBLE_EQ(info["ram_mb"].get<double>(), 175.5) << "roles without a model do not count";
  EXPECT_EQ(info["cpu_threads"], static_cast<int>(platform::logical_processors()));
  EXPECT_GT(info["ram_total_mb"].get<double>(), 0.0);
  EXPECT_TRUE(info["cpu_percent"].is_null()) << "the first sample has nothing to compare with";
  EXPECT_EQ(info["gpu_name"], "NVIDIA Corporation AD102");
  EXPECT_EQ(info["gpu_percent"], 45.0);
  EXPECT_EQ(info["omp_threads"], 6);
  EXPECT_EQ(info["away_mode"], true);
  EXPECT_EQ(info["threads_normal"], 4);
  EXPECT_EQ(info["threads_away"], 7);
  EXPECT_EQ(info["loaded_model"], "a.gguf");
  EXPECT_EQ(info["loaded_models"], json::array({"a.gguf", "b.gguf"}));
  EXPECT_EQ(info["roles"], loaded_facts().resident_roles);
  EXPECT_EQ(info["native"], false);
  EXPECT_EQ(info["max_ctx"], 4096);
  EXPECT_EQ(info["gpu_layers"], 12);
  EXPECT_EQ(info["edition"], std::string(records::edition().EDITION));
  EXPECT_EQ(info["edition_label"], std::string(records::edition().EDITION_LABEL));

  test::write_text(dir_ / "stat", "cpu  150 0 150 900 0 0 0 0 0 0\n");
  // The same Telemetry keeps its previous CPU sample, so the second call computes 50.
  EXPECT_EQ(system_info(loaded_facts(), t)["cpu_percent"], 50.0) << "the next call compares with the last";
}

TEST_F(SystemInfo, FollowsTheEnginesState) {
  Telemetry t(sources());
  EngineFacts facts = loaded_facts();
  facts.runner = "native";
  facts.loaded_model = nullopt;  // the default role is empty; others still hold models
  // With the first role's model gone, 50.5 + 25 = 75.5, and a.gguf is still listed because the
  // third role holds it.
  facts.roles.front() = {nullopt, true, 100.0};
  // A null gpu_layers in the store is reported as -1.
  store::set("gpu_layers", nullptr);
  platform::unset_env("OMP_NUM_THREADS");

  const json info = system_info(facts, t);
  EXPECT_EQ(info["native"], true);
  EXPECT_TRUE(info["loaded_model"].is_null());
  EXPECT_EQ(info["max_ctx"], 0) << "no model in the default role";
  EXPECT_EQ(info["loaded_models"], json::array({"a.gguf", "b.gguf"}));
  EXPECT_DOUBLE_EQ(info["ram_mb"].get<double>(), 75.5);
  EXPECT_EQ(info["gpu_layers"], -1) << "automatic on the engine's GPU edition";
  EXPECT_EQ(info["away_mode"], false);
  EXPECT_TRUE(info["omp_threads"].is_null());

  platform::set_env("OMP_NUM_THREADS", "many");
  // An OMP_NUM_THREADS value that won't parse throws out of system_info, not just out of the
  // omp_threads field.
  EXPECT_THROW(system_info(facts, t), std::invalid_argument);
}

TEST_F(SystemInfo, DescribesAStubEngine) {
  Telemetry t(sources());
  EngineFacts facts;  // no backend in the default role
  facts.roles = {{nullopt, false, 0.0}, {"b.gguf", true, 50.0}};
  facts.resident_roles = json{{"api", {{"model", "b.gguf"}, {"max_ctx", 2048}}}};
  facts.threads = runtime::hardware::ThreadCounts{2, 2, 2};

  const json info = system_info(facts, t);
  // Compared with a loaded engine, runner, ram_mb, max_ctx, gpu_layers and the edition keys are
  // absent, and native comes right after backend.
  EXPECT_EQ(keys(info), (std::vector<std::string>{"version", "backend", "native", "ram_total_mb", "ram_used_mb",
                                                  "cpu_threads", "cpu_percent", "gpu_name", "gpu_percent",
                                                  "omp_threads", "away_mode", "threads_normal", "threads_away",
                                                  "loaded_model", "loaded_models", "roles"}));
  EXPECT_EQ(info["backend"], "stub");
  EXPECT_EQ(info["native"], false);
  // The GPU name still comes from lspci, set up in SetUp.
  EXPECT_EQ(info["gpu_name"], "NVIDIA Corporation AD102");
  EXPECT_TRUE(info["loaded_model"].is_null());
  EXPECT_EQ(info["loaded_models"], json::array({"b.gguf"}));
  EXPECT_EQ(info["roles"], facts.resident_roles);
}

}  // namespace
}  // namespace quorvel::engine
