/*
 * Exercises the settings store. load() picks the data folder from QUORVEL_HOME (or HOME/.quorvel)
 * and creates it with a chats folder. get and get_int read config.json layered over a default
 * table, and set and set_entry write the whole table back. Files that cannot be parsed are moved
 * aside under config.corrupt-* names. Each StoreTest points QUORVEL_HOME and XDG_CONFIG_HOME at a
 * fresh temporary folder and calls load() before the body, so APP_DIR, CONFIG and CHATS_DIR all
 * resolve inside it. Faults that block opening the file run in a child process, keeping permission
 * and file-limit changes out of the test runner.
 */
#include "persistence/keyvault.h"
#include "persistence/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "support/child_faults.h"
#include "support/temp_dir.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// The order a first write puts the defaults in on disk. UnknownKeysAreKept appends file-only keys
// after these, so a new default must be placed here where the store writes it, or both key-order
// checks fail.
const std::vector<std::string> DEFAULT_KEYS = {
    "models_dir",      "context_size",   "max_tokens",     "temperature",  "top_p",          "top_k",
    "repeat_penalty",  "system_prompt",  "accent_color",   "internet_enabled", "away_mode",  "cloud_enabled",
    "cloud_provider",  "cloud_model",    "cloud_keys",     "search_provider", "search_keys", "prompt_template",
    "api_max_tokens",  "reasoning",      "gpu_layers",     "cpu_moe",      "n_cpu_moe",      "welcomed"};

// Keys in iteration order. Comparing against DEFAULT_KEYS, which is not alphabetical, only passes
// if the json type keeps the file's order.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Sorted so that comparisons with expected lists do not depend on directory iteration order, which
// the filesystem leaves unspecified.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // The variables must be set before load(), because load reads QUORVEL_HOME to choose APP_DIR.
  // Each test gets its own TempDir, so no test sees another's config.
  void SetUp() override {
    platform::set_env("QUORVEL_HOME", (home_ / "data").string());
    // The vault's per-user key, in this test's own folder.
    platform::set_env("XDG_CONFIG_HOME", (home_ / "config").string());
    load();
  }
  // Unset so the variables do not keep pointing at home_'s folder, which is removed once the
  // fixture is destroyed.
  void TearDown() override {
    platform::unset_env("QUORVEL_HOME");
    platform::unset_env("XDG_CONFIG_HOME");
  }

  // Parses what is actually on disk, independent of what get returns.
  json file_json() { return json::parse(read_text(CONFIG())); }

  test::TempDir home_;
};

TEST_F(StoreTest, LoadCreatesDataAndChatsFolders) {
  // APP_DIR follows QUORVEL_HOME exactly, and config.json and memory.json sit directly inside it.
  EXPECT_EQ(APP_DIR(), home_ / "data");
  EXPECT_TRUE(fs::is_directory(CHATS_DIR()));
  EXPECT_EQ(CONFIG(), home_ / "data" / "config.json");
  EXPECT_EQ(MEMORY(), home_ / "data" / "memory.json");
}

TEST_F(StoreTest, FreshStoreReadsDefaultsWithoutWritingThenFirstSetWritesWholeTable) {
  EXPECT_EQ(get("context_size"), 8192);
  // gpu_layers is in the default table with a null value, so the caller's fallback only applies to
  // keys absent from the table, such as api_auth_required on the next line.
  EXPECT_TRUE(get("gpu_layers", 5).is_null()) << "a stored null is not replaced by the caller's default";
  EXPECT_EQ(get("api_auth_required", true), true);
  // Reads alone never create config.json.
  EXPECT_FALSE(fs::exists(CONFIG()));

  set("welcomed", true);
  // A single set writes every default, in DEFAULT_KEYS order, not just the key that changed.
  json on_disk = file_json();
  EXPECT_EQ(keys_of(on_disk), DEFAULT_KEYS);
  EXPECT_EQ(on_disk["welcomed"], true);
  EXPECT_EQ(on_disk["temperature"], 0.7);
  // A two-space indent before the first key shows the file is pretty-printed with indent 2.
  EXPECT_NE(read_text(CONFIG()).find("\n  \"models_dir\": \"\""), std::string::npos) << "two-space indentation";

  set("api_auth_required", false);
  // A key outside the default table can be stored and read back like any other.
  EXPECT_EQ(get("api_auth_required", true), false);
  // Writes go through a temporary file that is renamed over config.json, so only chats and
  // config.json remain.
  EXPECT_EQ(files_in(APP_DIR()), (std::vector<std::string>{"chats", "config.json"})) << "no .tmp left behind";
}

TEST_F(StoreTest, NonAsciiTextIsWrittenAsItself) {
  set("system_prompt", "Grüß dich, 世界");
  EXPECT_NE(read_text(CONFIG()).find("Grüß dich, 世界"), std::string::npos);
  EXPECT_EQ(get("system_prompt"), "Grüß dich, 世界");
}

struct ReadCase {
  const char* name;
  std::string content;
  // When true, the file is expected under a config.corrupt- name and no longer under config.json.
  bool set_aside;          // moved to config.corrupt-*.json
  // The value expected from get("context_size"); 8192 is the default.
  json context_size;       // what get("context_size") gives
  friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
};

class StoreReadTable : public StoreTest, public ::testing::WithParamInterface<ReadCase> {};

// Writes the raw content under config.json, then captures stdout around get, since a set-aside
// announces itself there.
TEST_P(StoreReadTable, ReadsOrSetsAside) {
  const ReadCase& c = GetParam();
  write_text(CONFIG(), c.content);
  testing::internal::CaptureStdout();
  json value = get("context_size");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(value, c.context_size);

  // rfind with position 0 is a prefix test for the set-aside names.
  std::vector<std::string> corrupt;
  for (auto& f : files_in(APP_DIR()))
    if (f.rfind("config.corrupt-", 0) == 0) corrupt.push_back(f);
  if (c.set_aside) {
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_FALSE(fs::exists(CONFIG()));
    EXPECT_EQ(read_text(APP_DIR() / corrupt[0]), c.content) << "the unreadable file is kept as it was";
    EXPECT_NE(printed.find("[Quorvel] config.json could not be read ("), std::string::npos) << printed;
    EXPECT_NE(printed.find("[Quorvel] The unreadable file has been KEPT as " + corrupt[0] +
                           " and defaults are being used."),
              std::string::npos)
        << printed;

    set("welcomed", true);
    // After a set-aside, the next set writes a fresh default table, so context_size is back to
    // 8192 and the set-aside copy is untouched.
    EXPECT_EQ(file_json()["welcomed"], true);
    EXPECT_EQ(file_json()["context_size"], 8192);
    EXPECT_EQ(read_text(APP_DIR() / corrupt[0]), c.content) << "the set-aside copy stays";
  } else {
    // Files that parse, including non-objects, stay where they are, and nothing is printed.
    EXPECT_TRUE(corrupt.empty());
    EXPECT_EQ(printed, "");
    EXPECT_EQ(read_text(CONFIG()), c.content) << "reading never rewrites the file";
  }
}

// Arrays and strings parse, so reads fall back to defaults without moving them;
// SetOnANonObjectFile shows that a set moves them aside. Truncated, empty, invalid-UTF-8 and
// too-deeply-nested text fails to parse and is set aside on the first read.
INSTANTIATE_TEST_SUITE_P(
    Files, StoreReadTable,
    ::testing::Values(ReadCase{"plain_object", R"({"context_size": 4096})", false, 4096},
                      ReadCase{"byte_order_mark", "\xEF\xBB\xBF{\"context_size\": 2048}", false, 2048},
                      ReadCase{"truncated", R"({"context_size": 4096, "top_k": )", true, 8192},
                      ReadCase{"empty_file", "", true, 8192},
                      ReadCase{"invalid_utf8", "{\"system_prompt\": \"\xC3\x28\"}", true, 8192},
                      ReadCase{"array_left_alone", "[1, 2, 3]", false, 8192},
                      ReadCase{"string_left_alone", "\"hello\"", false, 8192},
                      // Copying so deep a value once ran out of stack.
                      ReadCase{"nested_too_deep",
                               R"({"context_size": 4096, "cloud_keys": )" + std::string(100000, '[') +
                                   std::string(100000, ']') + "}",
                               true, 8192}),
    [](const auto& info) { return std::string(info.param.name); });

// A set-aside keeps its time stamp to the second; several in one second
// (or a name taken by an earlier run) must each find a name of their own.
TEST_F(StoreTest, SetAsidesNeverReplaceOneAnother) {
  // Builds the same local-time YYYYMMDD-HHMMSS stamp a set-aside uses, so the names for this
  // second and the next are already taken.
  auto stamp = [](std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf);
  };
  const std::time_t now = std::time(nullptr);
  // Occupying now and now+1 covers a loop that crosses a second boundary, so all three set-asides
  // must pick suffixed names.
  for (std::time_t t : {now, now + 1}) write_text(APP_DIR() / ("config.corrupt-" + stamp(t) + ".json"), "earlier");

  // Each round writes a distinct broken body, so the multiset later shows that none replaced
  // another.
  for (int i = 1; i <= 3; ++i) {
    write_text(CONFIG(), "broken " + std::to_string(i));
    testing::internal::CaptureStdout();
    EXPECT_EQ(get("context_size"), 8192);
    testing::internal::GetCapturedStdout();
  }

  std::multiset<std::string> kept;
  for (const std::string& f : files_in(APP_DIR())) {
    if (f == "chats") continue;
    // "config.corrupt-" YYYYMMDD "-" HHMMSS, then ".json" or "-<n>.json"
    const std::string digits = "0123456789";
    // The prefix is 15 characters, then 8 digits at offsets 15 to 22, '-' at 23, 6 digits at 24 to
    // 29, then either ".json" (35 characters in all) or "-<n>.json". For a 38-character name with
    // suffix "-12", substr(31, 2) is the two digits.
    bool shaped = f.rfind("config.corrupt-", 0) == 0 && f.size() >= 35 &&
                  f.substr(15, 8).find_first_not_of(digits) == std::string::npos && f[23] == '-' &&
                  f.substr(24, 6).find_first_not_of(digits) == std::string::npos &&
                  (f.substr(30) == ".json" ||
                   (f[30] == '-' && f.size() > 36 && f.substr(31, f.size() - 36).find_first_not_of(digits) ==
                                                         std::string::npos && f.ends_with(".json")));
    EXPECT_TRUE(shaped) << f;
    kept.insert(read_text(APP_DIR() / f));
  }
  // A multiset because "earlier" is expected twice.
  EXPECT_EQ(kept, (std::multiset<std::string>{"earlier", "earlier", "broken 1", "broken 2", "broken 3"}));
}

// config.json is there but cannot be opened or read. Each fault runs in a
// child process; the child reads a setting and then stores one.
struct FaultCase {
  const char* name;
  // Settings for the child process: running unprivileged, or with no free file descriptors.
  test::ChildFaults faults;
  std::function<void(const fs::path&)> inflict;  // done to config.json before the child starts
  // The error text expected between the parentheses of "config.json could not be read (...)".
  std::string reason;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class StoreFaultTable : public StoreTest, public ::testing::WithParamInterface<FaultCase> {};

// Retried briefly, then an error for that one call: the file is never set
// aside, replaced by defaults or given a new token.
TEST_P(StoreFaultTable, ReadAndWriteFailAndTheFileIsLeftAlone) {
  const FaultCase& c = GetParam();
  // api_token is stored so the check can show that the child's set never replaced it.
  const std::string stored = R"({"context_size": 4096, "api_token": "qvl-kept"})";
  write_text(CONFIG(), stored);
  // Lets an unprivileged child reach the folder, so only config.json itself blocks it.
  test::open_to_unprivileged(APP_DIR());
  c.inflict(CONFIG());

  // The child runs get and then set, each in its own try, and returns one line recording both
  // outcomes. Both calls are expected to throw the same read error.
  test::ChildRun run = test::run_in_child(c.faults, [] {
    std::string answer;
    try {
      answer += "get gave " + get("context_size").dump();
    } catch (const std::exception& e) {
      answer += std::string("get threw: ") + e.what();
    }
    try {
      set("api_token", "qvl-new");
      answer += "; set wrote";
    } catch (const std::exception& e) {
      answer += std::string("; set threw: ") + e.what();
    }
    return answer;
  });

  const std::string error = "config.json could not be read (" + c.reason + ")";
  EXPECT_EQ(run.answer, "get threw: " + error + "; set threw: " + error);
  // Empty output means no set-aside message was printed.
  EXPECT_EQ(run.output, "") << "nothing about setting it aside";
  // The folder case is turned back into the original file so that the final checks compare
  // contents in all three cases.
  if (fs::is_directory(CONFIG())) {
    fs::remove(CONFIG());
    write_text(CONFIG(), stored);
  }
  // Restores access so read_text can read the file and TempDir can remove it.
  fs::permissions(CONFIG(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(files_in(APP_DIR()), (std::vector<std::string>{"chats", "config.json"}));
  EXPECT_EQ(read_text(CONFIG()), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StoreFaultTable,
    ::testing::Values(
        FaultCase{"no_permission", {.unprivileged = true},
                  [](const fs::path& p) { fs::permissions(p, fs::perms::none); }, "Permission denied"},
        FaultCase{"no_free_file_handles", {.no_free_files = true}, [](const fs::path&) {}, "Too many open files"},
        FaultCase{"a_folder_in_its_place", {},
                  [](const fs::path& p) {
                    // Replaces the file with an empty folder, so opening it fails as a directory.
                    fs::remove(p);
                    fs::create_directory(p);
                  },
                  "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, AFaultThatPassesWithinTheRetryIsNotNoticed) {
  write_text(CONFIG(), R"({"context_size": 4096})");
  test::ChildRun run = test::run_in_child({.no_free_files = true}, [] {
    // Raises the file limit 40 ms in, while get is still retrying. Expecting "4096" means the
    // retry window lasts longer than 40 ms.
    std::thread lift([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      test::lift_file_limit();
    });
    std::string answer;
    try {
      answer = get("context_size").dump();
    } catch (const std::exception& e) {
      answer = std::string("threw: ") + e.what();
    }
    lift.join();
    return answer;
  });
  EXPECT_EQ(run.answer, "4096");
  EXPECT_EQ(files_in(APP_DIR()), (std::vector<std::string>{"chats", "config.json"}));
}

TEST_F(StoreTest, UnknownKeysAreKeptInFileOrderAfterTheDefaults) {
  // Unknown keys follow the defaults in file order, while context_size keeps its default position
  // but takes the file's 1024.
  write_text(CONFIG(), R"({"zeta": 1, "context_size": 1024, "alpha": {"nested": [1, 2]}, "api_token": "qvl-x"})");
  set("welcomed", true);
  json on_disk = file_json();
  std::vector<std::string> expected = DEFAULT_KEYS;
  expected.insert(expected.end(), {"zeta", "alpha", "api_token"});
  EXPECT_EQ(keys_of(on_disk), expected);
  EXPECT_EQ(on_disk["zeta"], 1);
  EXPECT_EQ(on_disk["context_size"], 1024);
  EXPECT_EQ(on_disk["alpha"], json::parse(R"({"nested": [1, 2]})"));
  // all_config returns the same order as the file.
  EXPECT_EQ(keys_of(all_config()), expected);
}

TEST_F(StoreTest, SetOnANonObjectFileSetsItAsideFirst) {
  // A non-object file reads as defaults. set must move it aside before writing, or the new table
  // would overwrite it.
  write_text(CONFIG(), "[1, 2]");
  testing::internal::CaptureStdout();
  set("welcomed", true);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(file_json()["welcomed"], true);
  int kept = 0;
  for (auto& f : files_in(APP_DIR()))
    if (f.rfind("config.corrupt-", 0) == 0 && read_text(APP_DIR() / f) == "[1, 2]") ++kept;
  EXPECT_EQ(kept, 1);
}

TEST_F(StoreTest, GetIntReadsWholeNumbersHoweverStored) {
  struct Case {
    json stored;
    std::int64_t expected;
  };
  // The fallback passed is 0. Floats truncate toward zero (2.9 gives 2, -2.9 gives -2), and
  // strings with spaces or a sign parse as whole numbers. "1.5", "", arrays, 1e300 and text beyond
  // int64 range give the fallback.
  const std::vector<Case> cases = {
      {nullptr, 0}, {true, 0}, {"abc", 0}, {2.9, 2}, {-2.9, -2}, {"12", 12}, {" -7 ", -7}, {"+3", 3},
      {"1.5", 0},   {"", 0},   {json::array(), 0}, {1e300, 0}, {"99999999999999999999", 0}, {42, 42}};
  for (const Case& c : cases) {
    set("n_cpu_moe", c.stored);
    // Each value is stored with set first, so get_int reads it after a round trip through the
    // file.
    EXPECT_EQ(get_int("n_cpu_moe", 0), c.expected) << c.stored.dump();
  }
  // A key absent from both the file and the defaults gives the caller's fallback.
  EXPECT_EQ(get_int("not_there", 7), 7);
}

TEST_F(StoreTest, LegacyBraveKeyMovesIntoSearchKeysOnce) {
  // On read, brave_api_key moves into search_keys.brave and the provider switches to brave. The
  // next write drops the old key and stores the moved value wrapped by keyvault.
  write_text(CONFIG(), R"({"brave_api_key": "BSA-legacy"})");
  EXPECT_EQ(get("search_keys"), json::parse(R"({"brave": "BSA-legacy"})"));
  EXPECT_EQ(get("search_provider"), "brave");
  EXPECT_FALSE(all_config().contains("brave_api_key"));
  set("welcomed", true);
  EXPECT_FALSE(file_json().contains("brave_api_key"));
  EXPECT_TRUE(keyvault::is_protected(file_json()["search_keys"]["brave"].get<std::string>()));
  EXPECT_EQ(keyvault::unprotect(file_json()["search_keys"]["brave"].get<std::string>()), "BSA-legacy");

  // When search_keys and search_provider are already set, the legacy key is dropped and neither is
  // changed.
  write_text(CONFIG(), R"({"brave_api_key": "BSA-old", "search_keys": {"serper": "s-1"}, "search_provider": "serper"})");
  EXPECT_EQ(get("search_keys"), json::parse(R"({"serper": "s-1"})"));
  EXPECT_EQ(get("search_provider"), "serper");
}

// The key moves only when there is a key to move: anything else would
// switch the search to a provider that has none.
TEST_F(StoreTest, LegacyBraveKeyMovesOnlyWhenItHoldsAKey) {
  struct Case {
    const char* stored;
    const char* search_keys;
    const char* provider;
  };
  // Only a non-blank string that can be read moves. Blank, non-string and unreadable wrapped
  // values leave search_keys empty and the provider at its stored or default value. brave_api_key
  // is removed in every case.
  const std::vector<Case> cases = {
      {R"({"brave_api_key": "BSA-1"})", R"({"brave": "BSA-1"})", "brave"},
      {R"({"brave_api_key": "BSA-2", "search_keys": {}})", R"({"brave": "BSA-2"})", "brave"},
      {R"({"brave_api_key": ""})", "{}", "duckduckgo"},
      {R"({"brave_api_key": "  "})", "{}", "duckduckgo"},
      {R"({"brave_api_key": null})", "{}", "duckduckgo"},
      {R"({"brave_api_key": true})", "{}", "duckduckgo"},
      {R"({"brave_api_key": 7})", "{}", "duckduckgo"},
      {R"({"brave_api_key": ["BSA-3"]})", "{}", "duckduckgo"},
      // wrapped on another account: it reads as no key
      {R"({"brave_api_key": "dpapi:v1:AAAA"})", "{}", "duckduckgo"},
      {R"({"brave_api_key": "", "search_provider": "serper"})", "{}", "serper"},
  };
  for (const Case& c : cases) {
    write_text(CONFIG(), c.stored);
    // all_config shows the migrated view without any set.
    json cfg = all_config();
    EXPECT_EQ(cfg["search_keys"], json::parse(c.search_keys)) << c.stored;
    EXPECT_EQ(cfg["search_provider"], c.provider) << c.stored;
    EXPECT_FALSE(cfg.contains("brave_api_key")) << c.stored;
  }
}

TEST_F(StoreTest, SecretFieldsPassThroughTheVault) {
  // Plain keys are read as they are and wrapped on disk by the next write;
  // wrapped ones that cannot be unwrapped (another user's) read as "no key
  // set"; other kinds of value are untouched.
  write_text(CONFIG(), R"({"cloud_keys": {"openai": "sk-plain", "odd": 5, "gone": "dpapi:v1:AAAA"},
                           "search_keys": "not-an-object"})");
  // Non-string secrets are left untouched, and a non-object search_keys is passed through as it
  // is.
  json cfg = all_config();
  EXPECT_EQ(cfg["cloud_keys"], json::parse(R"({"openai": "sk-plain", "odd": 5, "gone": ""})"));
  EXPECT_EQ(cfg["search_keys"], "not-an-object");
  // Returns how many plain string secrets it wrapped: here only openai, because odd is not a
  // string and gone reads as empty.
  EXPECT_EQ(migrate_secrets(), 1);
  EXPECT_EQ(migrate_secrets(), 0) << "once wrapped, nothing is left to move";
  const json stored = file_json()["cloud_keys"];
  EXPECT_TRUE(keyvault::is_protected(stored["openai"].get<std::string>())) << stored;
  EXPECT_EQ(stored["odd"], 5);
  // get unwraps the stored value, so callers still see the plain key.
  EXPECT_EQ(get("cloud_keys")["openai"], "sk-plain");
}

TEST_F(StoreTest, ConcurrentSetsLoseNothing) {
  // Eight threads each write ten top-level keys and ten entries of the shared "map" object. All 80
  // of each must survive, which only holds if each read-modify-write is serialized.
  constexpr int threads = 8, per_thread = 10;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        set("k" + std::to_string(t) + "_" + std::to_string(i), t * 1000 + i);
        set_entry("map", "e" + std::to_string(t) + "_" + std::to_string(i), t * 1000 + i);
      }
    });
  for (auto& th : pool) th.join();
  json cfg = all_config();
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i) {
      EXPECT_EQ(cfg["k" + std::to_string(t) + "_" + std::to_string(i)], t * 1000 + i);
      EXPECT_EQ(cfg["map"]["e" + std::to_string(t) + "_" + std::to_string(i)], t * 1000 + i) << "an entry was lost";
    }
  EXPECT_EQ(files_in(APP_DIR()), (std::vector<std::string>{"chats", "config.json"}));
}

TEST(StoreHome, DefaultsToDotQuorvelInTheHomeFolder) {
  test::TempDir home;
  // HOME is restored afterwards only if it was set.
  auto saved = platform::get_env("HOME");
  platform::unset_env("QUORVEL_HOME");
  platform::set_env("HOME", home.path().string());
  load();
  // Without QUORVEL_HOME, APP_DIR is HOME/.quorvel.
  EXPECT_EQ(APP_DIR(), home.path() / ".quorvel");
  EXPECT_TRUE(fs::is_directory(home.path() / ".quorvel" / "chats"));
  if (saved) platform::set_env("HOME", *saved);
}

TEST(StoreHome, LoadFailsWhenTheFolderCannotBeCreated) {
  test::TempDir home;
  write_text(home / "file", "x");
  // A regular file in the middle of the path makes folder creation fail, and load lets the
  // filesystem_error propagate.
  platform::set_env("QUORVEL_HOME", (home / "file" / "data").string());
  EXPECT_THROW(load(), fs::filesystem_error);
  platform::unset_env("QUORVEL_HOME");
}

}  // namespace
}  // namespace quorvel::store
