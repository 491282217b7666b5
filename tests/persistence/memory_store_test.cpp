/*
 * Tests for the memory store, a list of short facts kept in memory.json as an object holding one
 * entries array, each entry tagged with a scope that defaults to "quorvel". Each fixture points
 * QUORVEL_HOME at a fresh temporary folder and then calls load. list, add, update, delete and
 * import each read the file, and the calls that change something write it back. The tests cover
 * the file layout, filtering by scope, changes from several threads, content that does not parse
 * (moved aside before the first write) and a file that cannot be opened (every call stops).
 */
#include "persistence/memory_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A missing text shows as "?" so that such an entry stands out in comparisons.
std::vector<std::string> texts(const json& entries) {
  std::vector<std::string> out;
  for (const json& e : entries) out.push_back(e.value("text", "?"));
  return out;
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  // QUORVEL_HOME is set before load, so load sees the temporary folder.
  void SetUp() override {
    platform::set_env("QUORVEL_HOME", (home_ / "data").string());
    load();
  }
  void TearDown() override { platform::unset_env("QUORVEL_HOME"); }

  json file_json() { return json::parse(read_text(MEMORY())); }

  test::TempDir home_;
};

// With an empty store there is no file. A blank fact is returned trimmed to empty text but stored
// nowhere. The second argument to add is the scope, and an empty scope means the default.
TEST_F(MemoryStoreTest, AddStripsAndKeepsOrderAndTheFileShape) {
  EXPECT_TRUE(list_memory(std::nullopt).empty());
  EXPECT_FALSE(fs::exists(MEMORY()));

  json blank = add_memory("  \t ");
  EXPECT_EQ(blank["text"], "");
  EXPECT_FALSE(fs::exists(MEMORY())) << "a blank fact is returned but not stored";

  json first = add_memory("  Lives in Łódź  ");
  add_memory("Writes C++", "");
  add_memory("Other role's fact", "ombry:coder");

  EXPECT_EQ(first["text"], "Lives in Łódź");
  EXPECT_EQ(first["scope"], "quorvel");
  const std::string id = first["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4') << "version-4 UUID";
  EXPECT_TRUE(first["created"].is_number_float());

  // The file is an object whose only key is entries. Each entry holds id, text, scope and created
  // in that order, written with two-space indentation and raw UTF-8.
  const json on_disk = file_json();
  ASSERT_EQ(on_disk.size(), 1u);
  ASSERT_TRUE(on_disk["entries"].is_array());
  std::vector<std::string> keys;
  for (auto it = on_disk["entries"][0].begin(); it != on_disk["entries"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "scope", "created"}));
  EXPECT_NE(read_text(MEMORY()).find("\n  \"entries\": [\n    {"), std::string::npos) << "two-space indentation";
  EXPECT_NE(read_text(MEMORY()).find("Łódź"), std::string::npos) << "non-ASCII written as itself";

  EXPECT_EQ(texts(list_memory("quorvel")), (std::vector<std::string>{"Lives in Łódź", "Writes C++"}));
  EXPECT_EQ(texts(list_memory("ombry:coder")), (std::vector<std::string>{"Other role's fact"}));
  EXPECT_EQ(list_memory(std::nullopt).size(), 3u);
  // Only chats and memory.json remain, so the writes leave no extra file in the folder.
  EXPECT_EQ(files_in(APP_DIR()), (std::vector<std::string>{"chats", "memory.json"}));
}

// A bare array is still read. Items that are not objects are skipped, and a missing or empty scope
// counts as "quorvel". Listing with no scope gives all three objects.
TEST_F(MemoryStoreTest, ListingAScopeCountsMissingScopesAsTheDefaultAndSkipsNonObjects) {
  write_text(MEMORY(), R"([{"id": "a", "text": "untagged"}, 7, {"id": "b", "text": "empty", "scope": ""},
                           {"id": "c", "text": "coder", "scope": "ombry:coder"}, "loose"])");
  EXPECT_EQ(texts(list_memory("quorvel")), (std::vector<std::string>{"untagged", "empty"}));
  EXPECT_EQ(texts(list_memory("ombry:coder")), (std::vector<std::string>{"coder"}));
  EXPECT_EQ(list_memory(std::nullopt).size(), 3u);

  add_memory("new");
  // The next add rewrites the file in object form and keeps the number 7 and the string "loose": 5
  // items read plus 1 new makes 6 entries.
  EXPECT_TRUE(file_json().is_object()) << "an earlier bare list is stored in the object form";
  EXPECT_EQ(file_json()["entries"].size(), 6u) << "items that are not entries are kept as they were";
}

// Unknown ids return false and leave the text byte for byte. A found id keeps its place, created
// and scope, and its new text is trimmed, even down to empty.
TEST_F(MemoryStoreTest, UpdateAndDeleteChangeOnlyWhatTheyFind) {
  const std::string a = add_memory("first")["id"];
  const std::string b = add_memory("second")["id"];
  const json before = file_json();
  const std::string text_before = read_text(MEMORY());

  EXPECT_FALSE(update_memory("nope", "x"));
  EXPECT_FALSE(delete_memory("nope"));
  EXPECT_EQ(read_text(MEMORY()), text_before) << "unknown ids write nothing";

  EXPECT_TRUE(update_memory(a, "  changed  "));
  const json after = file_json()["entries"];
  EXPECT_EQ(texts(after), (std::vector<std::string>{"changed", "second"})) << "an edit keeps its place";
  EXPECT_EQ(after[0]["created"], before["entries"][0]["created"]);
  EXPECT_EQ(after[0]["scope"], "quorvel");
  EXPECT_TRUE(update_memory(a, "   "));
  EXPECT_EQ(texts(list_memory("quorvel")), (std::vector<std::string>{"", "second"})) << "an empty edit is stored";

  // Duplicate ids are planted directly to show that delete removes every match, not just the
  // first.
  write_text(MEMORY(), R"({"entries": [{"id": "d", "text": "x"}, {"id": "k", "text": "y"}, {"id": "d", "text": "z"}]})");
  EXPECT_TRUE(delete_memory("d"));
  EXPECT_EQ(texts(list_memory(std::nullopt)), (std::vector<std::string>{"y"})) << "every entry with the id goes";
  (void)b;
}

// Import adds trimmed texts into one scope, skipping blanks and texts already present in that
// scope or earlier in the batch. In the first row only "a" is new, since the padded object trims
// to "a" and "b" already exists. In the second row "b" is new to ombry:coder. The third row takes
// numbers as text. A non-array adds nothing.
TEST_F(MemoryStoreTest, ImportSkipsBlanksAndDuplicatesWithinTheTargetScope) {
  add_memory("b");
  add_memory("c", "ombry:coder");
  struct Case {
    const char* name;
    json items;
    std::string scope;
    int added;
    std::vector<std::string> scope_texts;
  };
  const std::vector<Case> cases = {
      {"repeats_and_known", json::parse(R"(["a", "a", {"text": "  a  ", "id": "x", "scope": "ombry:y"}, "b"])"),
       "quorvel", 1, {"b", "a"}},
      {"known_elsewhere_only", json::parse(R"(["b"])"), "ombry:coder", 1, {"c", "b"}},
      {"numbers_as_text", json::parse(R"([5, {"text": 6}, {"no_text": 1}, null, "  "])"), "", 2, {"b", "a", "5", "6"}},
      {"not_a_list", json::parse(R"({"entries": ["z"]})"), "quorvel", 0, {"b", "a", "5", "6"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(import_memory(c.items, c.scope), c.added) << c.name;
    EXPECT_EQ(texts(list_memory(c.scope.empty() ? "quorvel" : c.scope)), c.scope_texts) << c.name;
  }
  // Imported entries get the target scope and a fresh id, not what the item carried.
  for (const json& e : list_memory("quorvel")) EXPECT_EQ(e["scope"], "quorvel") << "carried scopes are ignored";
  EXPECT_NE(list_memory("quorvel")[1]["id"], "x") << "carried ids are ignored";

  // An import that adds nothing leaves the file text unchanged.
  const std::string text_before = read_text(MEMORY());
  EXPECT_EQ(import_memory(json::parse(R"(["", "b", {"text": " a "}])")), 0);
  EXPECT_EQ(read_text(MEMORY()), text_before) << "nothing added, nothing written";
}

// Concurrent changes must not lose one another.
TEST_F(MemoryStoreTest, ChangesFromManyThreadsAreAllKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) {
        if (i % 2) add_memory("fact " + std::to_string(t) + "-" + std::to_string(i));
        else import_memory(json::array({"batch " + std::to_string(t) + "-" + std::to_string(i)}));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(list_memory("quorvel").size(), 40u);
}

// Content that does not give a list reads as empty and is set aside, never
// overwritten, by the first change.
struct BrokenCase {
  const char* name;
  std::string content;
  friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
};

class MemoryBrokenTable : public MemoryStoreTest, public ::testing::WithParamInterface<BrokenCase> {};

// Until something is added, reads give an empty list and calls that find nothing write nothing.
// The first add then moves the content to a memory.corrupt-* file, prints a notice naming that
// file, and starts a fresh list.
TEST_P(MemoryBrokenTable, ReadsEmptyAndIsSetAsideByTheNextChange) {
  const BrokenCase& c = GetParam();
  write_text(MEMORY(), c.content);
  EXPECT_TRUE(list_memory("quorvel").empty());
  EXPECT_FALSE(delete_memory("x"));
  EXPECT_FALSE(update_memory("x", "y"));
  EXPECT_EQ(import_memory(json::array({""})), 0);
  EXPECT_EQ(read_text(MEMORY()), c.content) << "reading and changes that write nothing leave it alone";

  testing::internal::CaptureStdout();
  add_memory("fresh");
  const std::string printed = testing::internal::GetCapturedStdout();
  std::vector<std::string> kept;
  for (const std::string& f : files_in(APP_DIR()))
    if (f.rfind("memory.corrupt-", 0) == 0) kept.push_back(f);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(APP_DIR() / kept[0]), c.content);
  EXPECT_NE(printed.find("[Quorvel] memory.json could not be read"), std::string::npos) << printed;
  EXPECT_NE(printed.find(kept[0]), std::string::npos) << printed;
  EXPECT_EQ(texts(list_memory("quorvel")), (std::vector<std::string>{"fresh"}));

  // Breaking the file again and adding again must create a second set-aside file and leave the
  // first one untouched.
  write_text(MEMORY(), c.content);
  testing::internal::CaptureStdout();
  add_memory("again");
  testing::internal::GetCapturedStdout();
  int set_aside = 0;
  for (const std::string& f : files_in(APP_DIR()))
    if (f.rfind("memory.corrupt-", 0) == 0) ++set_aside;
  EXPECT_EQ(set_aside, 2) << "a second set-aside never replaces the first";
  EXPECT_EQ(read_text(APP_DIR() / kept[0]), c.content);
}

// Rows: truncated JSON, an empty file, a JSON string, entries that are not an array, and very deep
// nesting.
INSTANTIATE_TEST_SUITE_P(Files, MemoryBrokenTable,
                         ::testing::Values(BrokenCase{"truncated", R"({"entries": [{"id": "a", "te)"},
                                           BrokenCase{"empty_file", ""},
                                           BrokenCase{"a_text", "\"hello\""},
                                           BrokenCase{"entries_not_a_list", R"({"entries": {"id": "a"}})"},
                                           BrokenCase{"nested_too_deep", R"({"entries": [{"id": "a", "text": )" +
                                                                             std::string(100000, '[') +
                                                                             std::string(100000, ']') + "}]}"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A broken file that cannot be moved aside (the folder does not let this
// user rename in it) stops the change instead of being written over.
TEST_F(MemoryStoreTest, ABrokenFileThatCannotBeSetAsideIsNeverOverwritten) {
  // Write permission is taken off the folder for everyone. The child can still read memory.json,
  // but it can neither rename it aside nor create a file next to it.
  write_text(MEMORY(), "broken");
  test::open_to_unprivileged(APP_DIR());
  fs::permissions(APP_DIR(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  // MemoryFileKept is caught before std::exception so that the answer shows which kind was thrown.
  test::ChildRun run = test::run_in_child({.unprivileged = true}, [] {
    try {
      add_memory("new");
      return std::string("added");
    } catch (const MemoryFileKept& e) {
      return std::string("kept: ") + e.what();
    } catch (const std::exception& e) {
      return std::string("threw: ") + e.what();
    }
  });
  fs::permissions(APP_DIR(), fs::perms::owner_all);
  EXPECT_EQ(run.answer, "kept: memory.json is unreadable and could not be set aside; not overwriting it");
  EXPECT_NE(run.output.find("[Quorvel] memory.json is unreadable (it is not valid JSON) and could not be set aside "
                            "(Permission denied). Not overwriting it."),
            std::string::npos)
      << run.output;
  EXPECT_EQ(read_text(MEMORY()), "broken");
  // No set-aside or partly written file was left in the folder.
  EXPECT_EQ(files_in(APP_DIR()), (std::vector<std::string>{"chats", "memory.json"}));
}

// memory.json is there but cannot be opened or read. Each fault runs in a
// child process that lists and then adds a fact.
struct FaultCase {
  const char* name;
  test::ChildFaults faults;
  std::function<void(const fs::path&)> inflict;
  std::string reason;
  friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }
};

class MemoryFaultTable : public MemoryStoreTest, public ::testing::WithParamInterface<FaultCase> {};

// All five calls, list included, throw with the system's reason and print nothing. Unlike content
// that does not parse, a file that cannot be opened is never moved aside.
TEST_P(MemoryFaultTable, EveryOperationFailsAndTheFileIsLeftAlone) {
  const FaultCase& c = GetParam();
  const std::string stored = R"({"entries": [{"id": "a", "text": "kept", "scope": "quorvel", "created": 1.5}]})";
  write_text(MEMORY(), stored);
  test::open_to_unprivileged(APP_DIR());
  c.inflict(MEMORY());

  // Each call runs in its own try, so all five are attempted even after a throw.
  test::ChildRun run = test::run_in_child(c.faults, [] {
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"list", [] { list_memory("quorvel"); }},
        {"add", [] { add_memory("new"); }},
        {"update", [] { update_memory("a", "new"); }},
        {"delete", [] { delete_memory("a"); }},
        {"import", [] { import_memory(json::array({"new"})); }},
    };
    std::string answer;
    for (const auto& [name, call] : calls) {
      try {
        call();
        answer += std::string(name) + " went through; ";
      } catch (const std::exception& e) {
        answer += std::string(name) + " threw: " + e.what() + "; ";
      }
    }
    return answer;
  });

  std::string expected;
  for (const char* name : {"list", "add", "update", "delete", "import"})
    expected += std::string(name) + " threw: memory.json could not be read (" + c.reason + "); ";
  EXPECT_EQ(run.answer, expected);
  EXPECT_EQ(run.output, "") << "nothing about setting it aside";
  // In the folder case, the folder must still be empty. It is then swapped back for the stored
  // file so the shared checks below apply.
  if (fs::is_directory(MEMORY())) {
    EXPECT_TRUE(fs::is_empty(MEMORY()));
    fs::remove(MEMORY());
    write_text(MEMORY(), stored);
  }
  fs::permissions(MEMORY(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(files_in(APP_DIR()), (std::vector<std::string>{"chats", "memory.json"}));
  EXPECT_EQ(read_text(MEMORY()), stored);
}

// Faults: every permission removed, no free file handles in the child, and a folder where the file
// should be.
INSTANTIATE_TEST_SUITE_P(
    Faults, MemoryFaultTable,
    ::testing::Values(
        FaultCase{"no_permission", {.unprivileged = true},
                  [](const fs::path& p) { fs::permissions(p, fs::perms::none); }, "Permission denied"},
        FaultCase{"no_free_file_handles", {.no_free_files = true}, [](const fs::path&) {}, "Too many open files"},
        FaultCase{"a_folder_in_its_place", {},
                  [](const fs::path& p) {
                    fs::remove(p);
                    fs::create_directory(p);
                  },
                  "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::store
