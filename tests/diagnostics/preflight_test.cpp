// The self-check's verdicts, its report, and the checks that look at files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/preflight.h"
#include "diagnostics/preflight_checks.h"
#include "support/child_faults.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
namespace pf = diagnostics::preflight;
using json = nlohmann::ordered_json;

// Bytes in one GB (2^30), used to turn largest_model's size_gb back into bytes.
constexpr double GB = 1073741824.0;

TEST(Preflight, OffloadSaysWhereLayersGoAndWhenTheSettingDoesNothing) {
  struct Case {
    // A json because the setting may be missing (null), a number, or something else such as a
    // string.
    json gpu_layers;
    bool cpu_moe;
    std::int64_t n_cpu_moe;
    std::string edition, label;
    bool moe_supported;
    std::string status, detail;
  };
  // Null means automatic: CPU only on the CPU edition, and as many layers as fit on a GPU edition;
  // -1 drops the "(automatic)" suffix. A non-number reads like 0, giving plain "CPU only". A GPU
  // layer count on the CPU edition warns, and when an unsupported MoE request is also present the
  // detail still ends with the edition warning.
  const std::vector<Case> cases{
      {nullptr, false, 0, "cpu", "CPU", true, "ok", "CPU only (automatic)"},
      {nullptr, false, 0, "vulkan", "Vulkan", true, "ok", "as many layers as fit (automatic)"},
      {20, false, 0, "cpu", "CPU", true, "warn", "20 layer(s) on GPU - but this is the CPU edition"},
      {20, false, 0, "cuda12", "CUDA 12", true, "ok", "20 layer(s) on GPU"},
      {-1, true, 0, "vulkan", "Vulkan", true, "ok", "as many layers as fit, MoE experts kept on CPU"},
      {0, false, 4, "cpu", "CPU", true, "ok", "CPU only, MoE experts on CPU for the first 4 layer(s)"},
      {"lots", false, 0, "cpu", "CPU", true, "ok", "CPU only"},  // an explicit 0 is honoured silently
      {nullptr, true, 0, "cpu", "CPU", false, "warn", "CPU only (automatic), MoE experts kept on CPU - the engine in this build can't do it"},
      // The edition warning comes first: the MoE one would hide the bigger mistake.
      {8, true, 0, "cpu", "CPU", false, "warn", "8 layer(s) on GPU, MoE experts kept on CPU - but this is the CPU edition"},
  };
  for (const Case& c : cases) {
    const pf::Check check = pf::check_offload(c.gpu_layers, c.cpu_moe, c.n_cpu_moe, c.edition, c.label, c.moe_supported);
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(check.id, "offload");
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.detail, c.detail);
    // A fix is given exactly when the check is not ok.
    EXPECT_EQ(check.fix.empty(), c.status == "ok");
  }
  EXPECT_NE(pf::check_offload(20, false, 0, "cpu", "CPU", true).fix.find("The CPU build has no GPU support"),
            std::string::npos);
}

TEST(Preflight, MemoryComparesTheLargestModelWithInstalledRam) {
  struct Case {
    double ram_gb;
    std::optional<pf::LargestModel> largest;
    std::string status, detail;
  };
  // Unknown RAM (0) passes without judging the model. With 16 GB, models of 20 and 24 GB pass with
  // a paging note, while 40 GB warns. Sizes print with one decimal, so 4.25 shows as 4.2.
  const std::vector<Case> cases{
      {0.0, pf::LargestModel{"big.gguf", 40}, "ok", "couldn't read installed RAM"},
      {16.0, std::nullopt, "ok", "16.0 GB installed"},
      {16.0, pf::LargestModel{"a/small.gguf", 4.25}, "ok", "16.0 GB installed; largest model a/small.gguf is 4.2 GB"},
      {16.0, pf::LargestModel{"mid.gguf", 20},
       "ok", "16.0 GB installed; largest model mid.gguf is 20.0 GB (larger than RAM; it will page from disk and run slower, but it will work)"},
      {16.0, pf::LargestModel{"mid.gguf", 24}, "ok",
       "16.0 GB installed; largest model mid.gguf is 24.0 GB (larger than RAM; it will page from disk and run slower, but it will work)"},
      {16.0, pf::LargestModel{"big.gguf", 40}, "warn", "16.0 GB installed; largest model big.gguf is 40.0 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const pf::Check check = pf::check_memory(c.ram_gb, c.largest);
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.detail, c.detail);
  }
  // The warning's fix opens with the model's name.
  EXPECT_EQ(pf::check_memory(16, pf::LargestModel{"big.gguf", 40}).fix.rfind("big.gguf is far larger", 0), 0u);
}

TEST(Preflight, ApiAndBindJudgeTheSettingsWithoutShowingTheToken) {
  struct ApiCase {
    std::string token;
    json required;
    std::string status, detail;
  };
  // A blank or whitespace-only token counts as no key. A required flag left null counts as
  // required, and only an explicit false warns.
  const std::vector<ApiCase> api{
      {"", true, "warn", "no key yet"},
      {"   ", true, "warn", "no key yet"},
      {"qv-secret-token", false, "warn", "key present, but NOT required"},
      {"qv-secret-token", nullptr, "ok", "key present, required"},
      {"qv-secret-token", true, "ok", "key present, required"},
  };
  for (const ApiCase& c : api) {
    const pf::Check check = pf::check_api(c.token, c.required);
    EXPECT_EQ(check.status, c.status) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
    // No fix may echo the token itself.
    EXPECT_EQ(check.fix.find("qv-secret"), std::string::npos);
  }

  struct BindCase {
    std::optional<std::string> env;
    std::string status, detail;
  };
  const std::vector<BindCase> bind{
      {std::nullopt, "ok", "127.0.0.1 - this computer only"},
      {"  ", "ok", "127.0.0.1 - this computer only"},
      {"localhost", "ok", "localhost - this computer only"},
      {" ::1 ", "ok", "::1 - this computer only"},
      {"0.0.0.0", "warn", "0.0.0.0 - reachable from your network"},
  };
  for (const BindCase& c : bind) {
    const pf::Check check = pf::check_bind(c.env);
    EXPECT_EQ(check.status, c.status) << c.detail;
    EXPECT_EQ(check.detail, c.detail);
  }
}

TEST(Preflight, EngineCheckTrustsTheComputeVerdictOnlyOnGpuEditions) {
  // Builds facts for an edition whose compute probe always returns the given verdict.
  auto facts = [](std::string edition, runtime::ComputeStatus verdict) {
    pf::EngineFacts f;
    f.llama_version = "b1234";
    f.edition = edition;
    f.edition_label = edition == "cpu" ? "CPU" : "Vulkan";
    f.describe = [verdict] { return verdict; };
    return f;
  };
  // Four verdicts: a CPU-only build, a GPU backend that failed, one that found no device, and one
  // that works. The third field is the text expected as the fix.
  runtime::ComputeStatus cpu_build{"cpu_build", "llama.cpp (CPU)", std::nullopt, {}};
  runtime::ComputeStatus broken{"broken", "llama.cpp (CPU - Vulkan unavailable)", "Driver too old.", {"vulkan"}};
  runtime::ComputeStatus no_device{"no_device", "llama.cpp (CPU - no Vulkan device)", "No card.", {"vulkan"}};
  runtime::ComputeStatus working{"working", "llama.cpp (Vulkan)", std::nullopt, {"vulkan"}};
  struct Case {
    pf::EngineFacts facts;
    std::string status, detail, fix_start;
  };
  pf::EngineFacts throwing = facts("vulkan", working);
  // A probe that throws; the case below expects the exception to be absorbed, giving a plain ok
  // detail.
  throwing.describe = []() -> runtime::ComputeStatus { throw std::runtime_error("probe"); };
  pf::EngineFacts no_version = facts("cpu", cpu_build);
  no_version.llama_version = "";
  pf::EngineFacts native = facts("cpu", cpu_build);
  native.native = true;
  pf::EngineFacts none = facts("cpu", cpu_build);
  none.llama = false;
  none.llama_error = "no device";
  // An empty version shows as "?". On a GPU edition, a CPU-only build fails, a broken backend
  // fails with the probe's text as the fix, a missing device only warns, and a working backend
  // appends its name. The native flag puts native first with llama.cpp as the fallback; no engine
  // at all fails with llama_error in the detail.
  const std::vector<Case> cases{
      {facts("cpu", cpu_build), "ok", "llama.cpp b1234", ""},
      {no_version, "ok", "llama.cpp ?", ""},
      {facts("vulkan", cpu_build), "fail", "llama.cpp b1234 - no GPU backend in this build", "This is the Vulkan build"},
      {facts("vulkan", broken), "fail", "llama.cpp b1234 - llama.cpp (CPU - Vulkan unavailable)", "Driver too old."},
      {facts("vulkan", no_device), "warn", "llama.cpp b1234 - llama.cpp (CPU - no Vulkan device)", "No card."},
      {facts("vulkan", working), "ok", "llama.cpp b1234 (vulkan)", ""},
      {throwing, "ok", "llama.cpp b1234", ""},
      {native, "ok", "native + llama.cpp b1234 fallback", ""},
      {none, "fail", "none available - no device", "No inference engine could be loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    const pf::Check check = pf::check_backend(c.facts);
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.detail, c.detail);
    // With fix_start "", the starts-with test passes for any fix.
    EXPECT_EQ(check.fix.rfind(c.fix_start, 0), 0u) << check.fix;
  }
}

TEST(Preflight, ACheckThatThrowsBecomesItsOwnFailure) {
  // guarded() runs the check and turns any exception into a failed Check.
  const pf::Check check = pf::guarded("data_dir", []() -> pf::Check { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(check.id, "data_dir");
  // The label is made from the id: "data_dir" becomes "Data Dir".
  EXPECT_EQ(check.label, "Data Dir");
  EXPECT_EQ(check.status, "fail");
  EXPECT_EQ(check.detail, "check itself failed: disk on fire");
  EXPECT_EQ(check.fix, "This is a bug in Quorvel - please include this line in a problem report.");
}

TEST(Preflight, ResultAndTextCountFailuresAndWarnings) {
  const pf::Check ok{"bind", "Network exposure", "ok", "127.0.0.1 - this computer only", ""};
  const pf::Check warn{"api", "Local API", "warn", "no key yet", "Restart Quorvel."};
  const pf::Check fail{"models", "Models folder", "fail", "/m - not found", "Set it."};

  // A warning alone keeps ok true but makes the status "warn".
  const pf::Result one_warning = pf::summarise({ok, warn}, "2026-01-02 03:04:05");
  EXPECT_TRUE(one_warning.ok);
  EXPECT_EQ(one_warning.status, "warn");
  // Text layout: title, timestamp, blank line, one line per check with a fixed-width tag, the fix
  // indented under a failing or warning check, another blank line, then the count line with no
  // trailing newline.
  EXPECT_EQ(pf::to_text(one_warning),
            "Quorvel Inference - preflight\n"
            "2026-01-02 03:04:05\n"
            "\n"
            "[OK  ] Network exposure: 127.0.0.1 - this computer only\n"
            "[WARN] Local API: no key yet\n"
            "         -> Restart Quorvel.\n"
            "\n"
            "0 failed, 1 warning(s).");

  // One failure makes ok false and the status "fail", whatever else is present.
  const pf::Result failed = pf::summarise({fail, warn, ok}, "t");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.status, "fail");
  EXPECT_EQ(failed.failed, 1);
  EXPECT_EQ(failed.warned, 1);
  EXPECT_NE(pf::to_text(failed).find("[FAIL] Models folder: /m - not found\n         -> Set it.\n"), std::string::npos);

  const pf::Result clean = pf::summarise({ok}, "t");
  EXPECT_EQ(clean.status, "ok");
  const std::string text = pf::to_text(clean);
  // With nothing wrong, the last line reads differently from the count line.
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "All checks passed.");

  const json record = pf::to_json(failed);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  // Record keys come in this order, with the timestamp last.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "status", "failed", "warned", "checks", "generated"}));
  // Each check keeps the same field order as the Check initialisers above.
  EXPECT_EQ(record["checks"][0].dump(),
            R"({"id":"models","label":"Models folder","status":"fail","detail":"/m - not found","fix":"Set it."})");
}

TEST(Preflight, ConfigIsReadAsTheStoreReadsIt) {
  TempDir dir;
  const fs::path cfg = dir / "config.json";
  struct Case {
    std::optional<std::string> content;
    std::string status, detail_end;
  };
  // A missing file is fine. Leading bytes before the object are skipped as the store skips them,
  // and the count is the number of top-level keys; an array at the top fails.
  const std::vector<Case> cases{
      {std::nullopt, "ok", " - not created yet (defaults in use)"},
      {"\xEF\xBB\xBF{\"a\": 1, \"b\": 2}", "ok", " - 2 settings"},
      {"{}", "ok", " - 0 settings"},
      {"[1, 2]", "fail", " - top level is not an object"},
  };
  for (const Case& c : cases) {
    // Removed first so that each case starts with no file, which the first case needs.
    fs::remove(cfg);
    if (c.content) write_text(cfg, *c.content);
    const pf::Check check = pf::check_config(cfg);
    EXPECT_EQ(check.status, c.status) << check.detail;
    EXPECT_EQ(check.detail, cfg.string() + c.detail_end);
  }
  write_text(cfg, "{\"a\": ");
  const pf::Check broken = pf::check_config(cfg);
  EXPECT_EQ(broken.status, "fail");
  EXPECT_EQ(broken.detail.rfind(cfg.string() + " - ", 0), 0u);
  EXPECT_EQ(broken.fix.rfind("Your settings file is unreadable", 0), 0u);
  EXPECT_TRUE(fs::exists(cfg)) << "the self-check never sets the file aside itself";
}

TEST(Preflight, FoldersAreCreatedProbedAndReported) {
  TempDir dir;
  const fs::path data = dir / "data";
  // On a fresh path the data folder is created, and the detail starts with the path and includes
  // the free space.
  const pf::Check fresh = pf::check_data_dir(data);
  EXPECT_NE(fresh.status, "fail") << fresh.detail;
  EXPECT_EQ(fresh.detail.rfind(data.string(), 0), 0u);
  EXPECT_NE(fresh.detail.find(" GB free"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(data));
  EXPECT_TRUE(fs::is_empty(data)) << "the probe file is removed";

  // A file where the folder should be cannot become a folder, so the check fails.
  write_text(dir / "taken", "a file where a folder should be");
  const pf::Check blocked = pf::check_data_dir(dir / "taken");
  EXPECT_EQ(blocked.status, "fail");
  EXPECT_EQ(blocked.fix.rfind("Quorvel can't create its data folder", 0), 0u);

  const pf::Check logs = pf::check_logs(data / "logs");
  EXPECT_EQ(logs.status, "ok");
  EXPECT_TRUE(fs::is_empty(data / "logs"));
  // Logs under that file only warn: an unusable logs folder is judged less severely than the data
  // folder.
  const pf::Check no_logs = pf::check_logs(dir / "taken" / "logs");
  EXPECT_EQ(no_logs.status, "warn");
  EXPECT_EQ(no_logs.detail.rfind((dir / "taken" / "logs").string() + " - ", 0), 0u);
}

// The engine service runs the folder checks at every start; a start cut
// short by a kill must not leave a probe file behind in the folder, where
// nothing would ever remove it.
TEST(Preflight, AFolderProbeKilledHalfWayLeavesNothingBehind) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "logs");
  // Forty kills, each later than the last: 2000 + 397 * kill microseconds, from 2.0 ms up to about
  // 17.5 ms, so the kill lands at varying points of the probes.
  for (int kill = 0; kill < 40; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child loops until it is killed and never returns into the test framework.
      for (;;) {
        pf::check_data_dir(data);
        pf::check_logs(data / "logs");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + 397 * kill));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // After each kill only the logs folder may remain; any probe file fails the test.
    for (const auto& entry : fs::recursive_directory_iterator(data))
      ASSERT_EQ(entry.path(), data / "logs") << "left behind after kill " << kill;
  }
}

TEST(Preflight, AFolderThatRefusesWritesIsReported) {
  TempDir dir;
  const fs::path data = dir / "data";
  fs::create_directories(data / "logs");
  // Write bits are removed below while read and search bits stay, so the folders can be listed but
  // not written.
  open_to_unprivileged(data);
  open_to_unprivileged(data / "logs");
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(data / "logs", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  // The checks run in a child marked unprivileged, so the missing write bits apply to them; the
  // child's answer is one string, compared whole.
  const ChildRun run = run_in_child({.unprivileged = true}, [&] {
    const pf::Check folder = pf::check_data_dir(data);
    const pf::Check logs = pf::check_logs(data / "logs");
    return folder.status + "|" + folder.detail + "|" + folder.fix + "\n" + logs.status + "|" + logs.detail;
  });
  // Owner access is restored before any expectation, so the temporary folder can still be removed.
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(data / "logs", fs::perms::owner_all);
  EXPECT_EQ(run.answer, "fail|" + data.string() + " - Permission denied|Quorvel can't write to its data folder, so "
                        "settings and chats won't save. Check folder permissions, or whether antivirus is blocking "
                        "it.\nwarn|" + (data / "logs").string() + " - Permission denied");
}

TEST(Preflight, ModelsFolderCountsGgufFilesAtAnyDepth) {
  TempDir dir;
  const fs::path models = dir / "models";
  // A missing models folder fails, whereas an existing one without models only warns.
  const pf::Check missing = pf::check_models(models);
  EXPECT_EQ(missing.status, "fail");
  EXPECT_EQ(missing.detail, models.string() + " - not found");

  fs::create_directories(models / "family");
  write_text(models / "notes.txt", "not a model");
  const pf::Check empty = pf::check_models(models);
  EXPECT_EQ(empty.status, "warn");
  EXPECT_EQ(empty.detail, models.string() + " - no .gguf files");
  // largest_model gives an empty result when there is no .gguf file.
  EXPECT_FALSE(pf::largest_model(models));

  write_text(models / "a.gguf", std::string(100, 'x'));
  // The extension match ignores case, and files in subfolders count.
  write_text(models / "family" / "b.GGUF", std::string(300, 'x'));
  write_text(models / "family" / "c.gguf", std::string(300, 'x'));
  const pf::Check found = pf::check_models(models);
  EXPECT_EQ(found.status, "ok");
  // 700 bytes in all round to 0.0 GB.
  EXPECT_EQ(found.detail, models.string() + " - 3 model(s), 0.0 GB");
  const auto largest = pf::largest_model(models);
  ASSERT_TRUE(largest);
  EXPECT_NEAR(largest->size_gb * GB, 300, 0.5);
  // Two files tie at 300 bytes, both under family/, so only the folder prefix of the relative name
  // is checked.
  EXPECT_EQ(largest->name.substr(0, 7), "family/");
}

}  // namespace
}  // namespace quorvel::test
