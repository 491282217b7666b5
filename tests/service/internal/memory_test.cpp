// The memory routes through the real executable: what each stores in
// memory.json, what it refuses, that other scopes stay out of sight, and a
// ".qvlmem" file going out and back in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_probe.h"
#include "support/json_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Collects each entry's text in order. An object entry gives its "text" field, or "?" when that
// field is missing. Any other entry is read as a string, so this serves both the object entries of
// a listing and the plain string arrays in an envelope.
std::vector<std::string> texts(const json& entries) {
  std::vector<std::string> out;
  for (const json& e : entries) out.push_back(e.is_object() ? e.value("text", "?") : e.get<std::string>());
  return out;
}

// Each test gets its own temporary home with an empty data folder and a fresh service on a free
// port. SetUp stops the test if the service never gets ready, and prints the service's output on
// failure.
class MemoryRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests write memory.json only after the service is up and expect the next request to see
    // it, so the routes must read the file when they are called.
    fs::create_directories(home_ / "data");
    port_ = free_port();
    service_ = std::make_unique<ServiceProcess>(QUORVEL_EXE, std::vector<std::string>{"--server"},
                                                service_env(home_, port_));
    ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
  }

  // Each call opens its own JsonClient on the fixture's port. post sends an empty object when no
  // body is given.
  JsonAnswer get(const std::string& target) const { return JsonClient(port_).get(target); }
  JsonAnswer post(const std::string& target, const json& body = json::object()) const {
    return JsonClient(port_).post(target, body);
  }

  // The texts the window's own scope sees, in the order /api/memory lists them.
  std::vector<std::string> listed() { return texts(get("/api/memory").body["entries"]); }
  fs::path memory_file() { return home_ / "data" / "memory.json"; }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

// The seed has one entry scoped "ombry:coder" and one with no scope. Only the one with no scope
// counts as visible here. Add trims the text and tags the new entry with the scope "quorvel".
TEST_F(MemoryRoutes, AddUpdateDeleteWithinTheWindowsOwnScope) {
  write_text(memory_file(), R"({"entries": [
    {"id": "0123456789abcdef0123456789abcdef", "text": "Shared fact", "scope": "ombry:coder", "created": 1.0},
    {"id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "text": "Untagged fact", "created": 2.0}]})");
  EXPECT_EQ(listed(), (std::vector<std::string>{"Untagged fact"})) << "another scope never shows";

  JsonAnswer added = post("/api/memory/add", {{"text", "  Likes tea  "}});
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(added.body["ok"], true);
  EXPECT_EQ(added.body["entry"]["text"], "Likes tea");
  EXPECT_EQ(added.body["entry"]["scope"], "quorvel");
  const std::string id = added.body["entry"]["id"];

  // Whitespace-only text, no text, and a number are each refused with status 200, ok false and an
  // empty entry text. The byte-for-byte comparison proves that none of them rewrote the file.
  const std::string before_blank = read_text(memory_file());
  for (const json& body : {json{{"text", "   "}}, json::object(), json{{"text", 5}}}) {
    JsonAnswer blank = post("/api/memory/add", body);
    EXPECT_EQ(blank.status, 200) << body;
    EXPECT_EQ(blank.body["ok"], false) << body;
    EXPECT_EQ(blank.body["entry"]["text"], "") << body;
  }
  EXPECT_EQ(read_text(memory_file()), before_blank) << "a blank fact changes nothing";

  // The cases share one store and run in order. The first update's change is expected in every
  // later listing, and the final delete removes the entry with no scope, which is visible here.
  struct Case {
    const char* route;
    json body;
    int status;
    std::vector<std::string> after;
  };
  // An unknown id and a missing id both give 404 and leave the listing unchanged. Update trims its
  // text just as add does.
  const std::vector<Case> cases = {
      {"/api/memory/update", {{"id", id}, {"text", " Likes green tea "}}, 200, {"Untagged fact", "Likes green tea"}},
      {"/api/memory/update", {{"id", "nope"}, {"text", "x"}}, 404, {"Untagged fact", "Likes green tea"}},
      {"/api/memory/delete", {{"id", "nope"}}, 404, {"Untagged fact", "Likes green tea"}},
      {"/api/memory/delete", json::object(), 404, {"Untagged fact", "Likes green tea"}},
      {"/api/memory/delete", {{"id", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}}, 200, {"Likes green tea"}},
  };
  for (const Case& c : cases) {
    JsonAnswer a = post(c.route, c.body);
    EXPECT_EQ(a.status, c.status) << c.route << " " << c.body;
    // Whatever the route, the whole body is exactly {"ok": ...}, with ok true only for status 200.
    EXPECT_EQ(a.body, json({{"ok", c.status == 200}})) << c.route << " " << c.body;
    EXPECT_EQ(listed(), c.after) << c.route << " " << c.body;
  }
  // The file is read directly, past the routes, so the hidden entry can be checked. It is still
  // first, so the rewrites kept its place as well as its text.
  const json on_disk = json::parse(read_text(memory_file()));
  EXPECT_EQ(on_disk["entries"][0]["text"], "Shared fact") << "another scope's entry is kept as it was";
}

// The export holds only the visible entries, not "Hidden", in an envelope with format marker 1,
// kind, app name, a version string and a numeric timestamp.
TEST_F(MemoryRoutes, ExportedFileComesBackWithoutDuplicates) {
  write_text(memory_file(), R"({"entries": [
    {"id": "0123456789abcdef0123456789abcdef", "text": "Hidden", "scope": "ombry:coder", "created": 1.0}]})");
  post("/api/memory/add", {{"text", "Fact one"}});
  const std::string two = post("/api/memory/add", {{"text", "Fact two"}}).body["entry"]["id"];

  JsonAnswer exported = post("/api/memory/export");
  ASSERT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body["ok"], true);
  const json envelope = exported.body["memory"];
  EXPECT_EQ(envelope["quorvel_memory"], 1);
  EXPECT_EQ(envelope["kind"], "memory");
  EXPECT_EQ(envelope["app"], "Quorvel Inference");
  EXPECT_TRUE(envelope["app_version"].is_string());
  EXPECT_TRUE(envelope["exported_at"].is_number());
  EXPECT_EQ(texts(envelope["entries"]), (std::vector<std::string>{"Fact one", "Fact two"}));

  // Re-importing the same envelope adds 0 because every text already exists. Once "Fact two" is
  // deleted, the second import adds back only that one, at the end of the list.
  EXPECT_EQ(post("/api/memory/import", {{"memory", envelope}}).body, json({{"ok", true}, {"added", 0}}));
  post("/api/memory/delete", {{"id", two}});
  EXPECT_EQ(post("/api/memory/import", {{"memory", envelope}}).body, json({{"ok", true}, {"added", 1}}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Fact one", "Fact two"}));
  const json restored = get("/api/memory").body["entries"][1];
  EXPECT_NE(restored["id"], two) << "an imported entry gets an id of its own";

  // "memory" may also be a bare array mixing strings and {"text"} objects. "Fact one" is a
  // duplicate, " Fact three " is trimmed and "" is skipped, which leaves 2 added.
  EXPECT_EQ(post("/api/memory/import", {{"memory", {"Fact one", " Fact three ", "", {{"text", "Fact four"}}}}}).body,
            json({{"ok", true}, {"added", 2}}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"Fact one", "Fact two", "Fact three", "Fact four"}));

  // The refused bodies are an envelope without entries, entries that are not an array, a bare
  // string, null, and no "memory" at all. Each one gets 400 with the same error and leaves the
  // file untouched.
  const std::string before = read_text(memory_file());
  for (const json& body : {json{{"memory", {{"kind", "memory"}}}}, json{{"memory", {{"entries", "Fact"}}}},
                           json{{"memory", "Fact"}}, json{{"memory", nullptr}}, json::object()}) {
    JsonAnswer refused = post("/api/memory/import", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.body, json({{"ok", false}, {"error", "not a valid Quorvel memory file"}})) << body;
  }
  EXPECT_EQ(read_text(memory_file()), before);
}

TEST_F(MemoryRoutes, PastedSummariesArePreviewedThenImported) {
  // The preview drops the opening line that is not a bullet and the repeated bullet. It rewrites
  // the second person into facts about the user: "You are" becomes "The user is" and "Your"
  // becomes "The user's".
  const std::string pasted = "Here is what I know:\n- You are a teacher.\n- Your cat is called Tom\n- You are a teacher";
  JsonAnswer preview = post("/api/memory/parse_summary", {{"text", pasted}});
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.body,
            json({{"ok", true}, {"entries", {"The user is a teacher", "The user's cat is called Tom"}}, {"count", 2}}));
  // A body with no text previews as an empty list with count 0, not as an error.
  EXPECT_EQ(post("/api/memory/parse_summary").body, json({{"ok", true}, {"entries", json::array()}, {"count", 0}}));
  EXPECT_FALSE(fs::exists(memory_file())) << "a preview stores nothing";

  // The cases share one store. In the second case, "entries" wins over "text", which is ignored.
  // Non-strings and blanks are dropped before counting "submitted" (2). The trimmed teacher fact
  // already exists, so only one is added. A body with nothing usable gets 400.
  struct Case {
    json body;
    int status;
    json answer;
  };
  const std::vector<Case> cases = {
      {{{"text", pasted}}, 200, {{"ok", true}, {"added", 2}, {"submitted", 2}}},
      {{{"entries", {" The user is a teacher ", "Walks daily", 7, "  "}}, {"text", "- ignored\n- too"}},
       200, {{"ok", true}, {"added", 1}, {"submitted", 2}}},
      {{{"entries", {" ", 5}}}, 400, {{"ok", false}, {"error", "no memories to import"}}},
      {{{"text", "Sure!"}}, 400, {{"ok", false}, {"error", "no memories to import"}}},
      {json::object(), 400, {{"ok", false}, {"error", "no memories to import"}}},
  };
  for (const Case& c : cases) {
    JsonAnswer a = post("/api/memory/import_summary", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_EQ(listed(), (std::vector<std::string>{"The user is a teacher", "The user's cat is called Tom", "Walks daily"}));

  const json prompts = get("/api/memory/import_prompts").body;
  EXPECT_EQ(prompts["labels"],
            json({{"chatgpt", "ChatGPT"}, {"claude", "Claude"}, {"gemini", "Gemini"}, {"other", "Another assistant"}}));
  ASSERT_EQ(prompts["prompts"].size(), 4u);
  EXPECT_NE(prompts["prompts"]["claude"].get<std::string>().find("anything you remember about me"), std::string::npos);
}

// A memory file the service cannot read is reported, never taken for an
// empty one, and nothing is written over it.
TEST_F(MemoryRoutes, AnUnreadableFileIsReportedAndKept) {
  // A directory put where memory.json belongs makes every read fail. The listing and add answer
  // 503. import_summary still answers ok, with 0 of 1 added, after its batch falls back to adding
  // entries one by one, as the log line checked below shows.
  fs::create_directory(memory_file());
  EXPECT_EQ(get("/api/memory").status, 503);
  EXPECT_EQ(post("/api/memory/add", {{"text", "x"}}).status, 503);
  EXPECT_EQ(post("/api/memory/import_summary", {{"entries", {"x"}}}).body,
            json({{"ok", true}, {"added", 0}, {"submitted", 1}}));
  EXPECT_TRUE(fs::is_directory(memory_file()));
  EXPECT_TRUE(fs::is_empty(memory_file()));
  EXPECT_NE(service_->output().find("[Quorvel] import_memory batch failed (memory.json could not be read (Is a "
                                    "directory)); falling back to add_memory"),
            std::string::npos)
      << service_->output();
}

}  // namespace
}  // namespace quorvel::test
