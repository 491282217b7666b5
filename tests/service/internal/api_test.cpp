// The internal API through the real executable, on a generated model in a
// models folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "service/chunked_body.h"
#include "support/open_connection.h"
#include "support/http_probe.h"
#include "support/json_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A compile-time macro names the folder holding the generated test models.
const fs::path TEST_MODELS = QUORVEL_TEST_MODELS_DIR;
const std::string MODEL = "tiny-dense.gguf";

// Keys in stored order. With ordered_json this is insertion order, which lets tests assert the
// exact field order of each answer.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The lines of a streamed turn, each parsed.
std::vector<json> ndjson_lines(const std::string& payload) {
  // Splits on '\n' and parses each line; an empty payload yields no lines. Trailing text without a
  // final newline is reported as a failure and dropped, and json::parse throws on a malformed
  // line.
  std::vector<json> lines;
  size_t pos = 0;
  while (pos < payload.size()) {
    size_t eol = payload.find('\n', pos);
    if (eol == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << payload.substr(pos);
      break;
    }
    lines.push_back(json::parse(payload.substr(pos, eol - pos)));
    pos = eol + 1;
  }
  return lines;
}

// One engine service per test, with a models folder holding the tiny model
// (and a copy in a subfolder) and a model just outside that folder.
class InternalApi : public ::testing::Test {
 protected:
  // home_/models holds tiny-dense.gguf, sub/tiny-copy.gguf and unknown-arch.gguf. outside.gguf
  // sits one level up so path escapes can be tested, and data/config.json points models_dir at the
  // folder with away_mode off.
  void SetUp() override {
    const fs::path models = home_ / "models";
    fs::create_directories(models / "sub");
    fs::copy_file(TEST_MODELS / MODEL, models / MODEL);
    fs::copy_file(TEST_MODELS / MODEL, models / "sub" / "tiny-copy.gguf");
    fs::copy_file(TEST_MODELS / "unknown-arch.gguf", models / "unknown-arch.gguf");
    fs::copy_file(TEST_MODELS / MODEL, home_ / "outside.gguf");
    fs::create_directories(home_ / "data");
    write_text(home_ / "data" / "config.json",
               json{{"models_dir", models.string()}, {"away_mode", false}}.dump(2));
    port_ = free_port();
    // The executable runs with --server, QUORVEL_HOME set to the data folder, HOME set to the
    // temporary root, the chosen port, and an empty host.
    service_ = std::make_unique<ServiceProcess>(QUORVEL_EXE, std::vector<std::string>{"--server"},
                                                std::map<std::string, std::string>{
                                                    {"QUORVEL_HOME", (home_ / "data").string()},
                                                    {"HOME", home_.path().string()},
                                                    {"QUORVEL_PORT", std::to_string(port_)},
                                                    {"QUORVEL_HOST", ""}});
    // No test runs unless the service answers on its port. On failure the service's output is
    // printed.
    ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
  }

  // Each call opens a new JsonClient on the port. GET sends a null body, while post defaults to an
  // empty JSON object.
  JsonAnswer call(const std::string& method, const std::string& target, const json& body = nullptr) const {
    return JsonClient(port_).call(method, target, body);
  }
  JsonAnswer get(const std::string& target) const { return call("GET", target); }
  JsonAnswer post(const std::string& target, const json& body = json::object()) const {
    return call("POST", target, body);
  }

  // Loads MODEL under the given role through /api/roles/load and requires ok to be true.
  void load_model(const std::string& role = "default") {
    JsonAnswer a = post("/api/roles/load", {{"role", role}, {"model", MODEL}});
    ASSERT_EQ(a.body.value("ok", false), true) << a.raw;
  }

  // A streamed turn's lines; the answer must be a whole chunked NDJSON body.
  std::vector<json> streamed_turn(const json& request_body) {
    // The request is copied so that stream can be forced on. No Content-Length means the body must
    // be chunked; if dechunk fails, the test fails and no lines are returned.
    json body = request_body;
    body["stream"] = true;
    JsonAnswer a = post("/api/generate", body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-type"], "application/x-ndjson");
    EXPECT_EQ(a.headers.count("content-length"), 0u);
    std::optional<std::string> payload = dechunk(a.raw);
    EXPECT_TRUE(payload) << a.raw;
    return payload ? ndjson_lines(*payload) : std::vector<json>{};
  }

  json chat_list(const std::string& scope = "") {
    // With no scope, the query string is omitted and the window's default list is returned.
    JsonAnswer a = get("/api/chats" + (scope.empty() ? std::string() : "?scope=" + scope));
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.body;
  }

  // Members are destroyed in reverse order, so service_ is stopped before the temporary home is
  // removed.
  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(InternalApi, ModelsAreListedLoadedAndUnloaded) {
  JsonAnswer tags = get("/api/tags");
  ASSERT_EQ(tags.status, 200) << tags.raw;
  std::vector<std::string> names;
  for (const json& m : tags.body["models"]) names.push_back(m["name"]);
  // The listing walks subfolders and uses paths relative to the models folder, sorted by name:
  // "sub/..." before "tiny..." before "unknown...". outside.gguf is not listed, and index 1 is
  // MODEL.
  EXPECT_EQ(names, (std::vector<std::string>{"sub/tiny-copy.gguf", MODEL, "unknown-arch.gguf"}));
  const json& entry = tags.body["models"][1];
  EXPECT_EQ(keys(entry), (std::vector<std::string>{"name", "path", "size_gb", "arch", "loaded", "compat", "compat_hint"}));
  EXPECT_EQ(entry["arch"], "llama");
  EXPECT_EQ(entry["loaded"], false);

  // A failed load still answers 200, carrying status "error", the requested name and a non-empty
  // message.
  JsonAnswer missing = post("/api/load", {{"model", "missing.gguf"}});
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body["status"], "error");
  EXPECT_EQ(missing.body["model"], "missing.gguf");
  EXPECT_FALSE(missing.body["error"].get<std::string>().empty()) << missing.raw;

  JsonAnswer loaded = post("/api/load", {{"model", MODEL}});
  EXPECT_EQ(loaded.raw, R"({"status": "loaded", "model": "tiny-dense.gguf"})");
  tags = get("/api/tags");
  // Only the loaded file's entry is marked, not the copy under sub with the same content.
  EXPECT_EQ(tags.body["models"][0]["loaded"], false);
  EXPECT_EQ(tags.body["models"][1]["loaded"], true);

  JsonAnswer roles = get("/api/roles");
  // /api/load places the model on the "default" role.
  EXPECT_EQ(roles.body["roles"]["default"]["model"], MODEL) << roles.raw;
  EXPECT_EQ(roles.body["known"], json::parse(R"(["default", "assistant", "coder", "research"])"));

  // The role name is trimmed. Unloading an empty role still succeeds, with unloaded null.
  EXPECT_EQ(post("/api/roles/unload", {{"role", " never-used "}}).raw,
            R"({"ok": true, "role": "never-used", "unloaded": null})");
  // A plain /api/unload acts on the default role. Afterwards no roles remain, and a second unload
  // reports null.
  EXPECT_EQ(post("/api/unload").raw, R"({"ok": true, "unloaded": "tiny-dense.gguf", "role": "default"})");
  EXPECT_EQ(get("/api/roles").body["roles"], json::object());
  EXPECT_EQ(post("/api/unload").body["unloaded"], nullptr);
}

TEST_F(InternalApi, StreamedTurnIsNdjsonEndingWithDone) {
  load_model();
  std::vector<json> lines = streamed_turn({{"prompt", "Hello there"}, {"max_tokens", 8}, {"temperature", 0}});
  // At least one token line plus the closing line. Every line has exactly "token" then "done", and
  // done is true only on the last line, whose token is empty.
  ASSERT_GE(lines.size(), 2u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(keys(lines[i]), (std::vector<std::string>{"token", "done"}));
    EXPECT_EQ(lines[i]["done"], i + 1 == lines.size());
  }
  EXPECT_EQ(lines.back(), json({{"token", ""}, {"done", true}}));

  // The turn is kept as the window's current chat.
  json list = chat_list();
  ASSERT_EQ(list["chats"].size(), 1u) << list.dump();
  const json& chat = list["chats"][0];
  // The exact fields of a chat summary, in order. messages counts entries, so one turn adds the
  // prompt and the reply.
  EXPECT_EQ(keys(chat), (std::vector<std::string>{"id", "title", "model", "scope", "updated", "messages", "pinned",
                                                  "position", "gen"}));
  EXPECT_EQ(chat["messages"], 2);
  EXPECT_EQ(chat["scope"], "quorvel");
  EXPECT_EQ(list["current"], chat["id"]);

  // Not streamed: the whole response record, and the same conversation.
  JsonAnswer whole = post("/api/generate", {{"prompt", "And again"}, {"max_tokens", 4}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-type"], "application/json");
  EXPECT_EQ(keys(whole.body), (std::vector<std::string>{"model", "response", "done", "tokens", "ms", "stop_reason"}));
  EXPECT_EQ(whole.body["done"], true);
  // The second, non-streamed turn joins the same chat, taking it from 2 to 4 messages.
  EXPECT_EQ(chat_list()["chats"][0]["messages"], 4);
}

TEST_F(InternalApi, GenerateWithoutAModelAnswersAtOnce) {
  // With no model loaded, the streamed answer is a valid chunked body with an empty payload: no
  // token lines and no done line.
  JsonAnswer streamed = post("/api/generate", {{"prompt", "hi"}, {"stream", true}});
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.headers["content-type"], "application/x-ndjson");
  EXPECT_EQ(dechunk(streamed.raw), "") << streamed.raw;

  // The non-streamed answer is a fixed record that echoes the requested model name, with zero
  // tokens and zero time.
  EXPECT_EQ(post("/api/generate", {{"model", "m"}, {"prompt", "hi"}}).raw,
            R"({"model": "m", "response": "No model loaded", "done": true, "tokens": 0, "ms": 0.0, "stop_reason": "stop"})");
}

TEST_F(InternalApi, ClientLeavingMidStreamEndsTheTurnAndKeepsItsExchange) {
  load_model();
  // A raw connection reads until the first non-final token line, then hangs up partway through a
  // 48-token turn.
  const std::string body = json{{"prompt", "Bye"}, {"stream", true}, {"max_tokens", 48}}.dump();
  OpenConnection c(port_, "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(c.read_until("\"done\": false}\n")) << c.received();
  c.close();

  // The turn stopped and kept its exchange: undo takes it back.
  JsonAnswer undo = post("/api/chats/undo_last");
  // The kept exchange is undone and its prompt returned. A second undo with an empty role finds
  // nothing, a third with no role answers 404, and ping confirms the service is still up.
  EXPECT_EQ(undo.raw, R"({"ok": true, "prompt": "Bye"})");
  EXPECT_EQ(post("/api/chats/undo_last", {{"role", ""}}).raw, R"({"ok": false, "error": "nothing to undo"})");
  EXPECT_EQ(post("/api/chats/undo_last").status, 404);
  EXPECT_EQ(get("/api/ping").status, 200);
}

TEST_F(InternalApi, ChatsAreListedLoadedRenamedAndDeleted) {
  load_model();
  streamed_turn({{"prompt", "Plan a trip"}, {"max_tokens", 4}});
  const json id = chat_list()["current"];
  ASSERT_TRUE(id.is_string());

  // Reset clears the current chat without deleting it, so the id can still be loaded.
  EXPECT_EQ(post("/api/reset").raw, R"({"status": "reset"})");
  EXPECT_EQ(chat_list()["current"], nullptr);

  // Loading makes the chat current again and returns its model and both messages, the reply last.
  // An unknown 32-character id answers 404.
  JsonAnswer loaded = post("/api/chats/load", {{"id", id}});
  EXPECT_EQ(keys(loaded.body), (std::vector<std::string>{"status", "id", "model", "messages"}));
  EXPECT_EQ(loaded.body["status"], "ok");
  EXPECT_EQ(loaded.body["id"], id);
  EXPECT_EQ(loaded.body["model"], MODEL);
  ASSERT_EQ(loaded.body["messages"].size(), 2u);
  EXPECT_EQ(loaded.body["messages"][1]["role"], "assistant");
  EXPECT_EQ(chat_list()["current"], id);
  JsonAnswer unknown = post("/api/chats/load", {{"id", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.raw, R"({"error": "chat not found"})");

  const std::string title_before = chat_list()["chats"][0]["title"];
  struct Rename {
    json id;
    std::string title;
    int status;
    std::string wire;
  };
  // A title that is blank after trimming, or an unknown id, gives 400 and leaves the title
  // unchanged. "  Trip plans\n" is trimmed to "Trip plans".
  for (const Rename& r : std::vector<Rename>{{id, "   ", 400, R"({"status": "error"})"},
                                             {"nope", "Title", 400, R"({"status": "error"})"},
                                             {id, "  Trip plans\n", 200, R"({"status": "ok"})"}}) {
    SCOPED_TRACE(r.title);
    JsonAnswer a = post("/api/chats/rename", {{"id", r.id}, {"title", r.title}});
    EXPECT_EQ(a.status, r.status);
    EXPECT_EQ(a.raw, r.wire);
    if (r.status == 400) {
      EXPECT_EQ(chat_list()["chats"][0]["title"], title_before);
    }
  }
  EXPECT_EQ(chat_list()["chats"][0]["title"], "Trip plans");

  EXPECT_EQ(post("/api/chats/pin", {{"id", id}, {"pinned", true}}).raw, R"({"ok": true})");
  EXPECT_EQ(chat_list()["chats"][0]["pinned"], true);
  // Both routes answer an unknown id the same way: 404 with {"ok": false}.
  for (const char* route : {"/api/chats/pin", "/api/chats/move"}) {
    JsonAnswer a = post(route, {{"id", "nope"}, {"delta", "x"}});
    EXPECT_EQ(a.status, 404) << route;
    EXPECT_EQ(a.raw, R"({"ok": false})") << route;
  }

  // Deleting the current chat empties the list and clears current. A repeat delete answers 404
  // with "not found".
  EXPECT_EQ(post("/api/chats/delete", {{"id", id}}).raw, R"({"status": "ok"})");
  json list = chat_list();
  EXPECT_EQ(list["chats"], json::array());
  EXPECT_EQ(list["current"], nullptr) << "deleting the current chat starts a new one";
  JsonAnswer again = post("/api/chats/delete", {{"id", id}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.raw, R"({"status": "not found"})");
}

TEST_F(InternalApi, RolesKeepTheirOwnChats) {
  // An unused scope lists no chats and a null current.
  EXPECT_EQ(chat_list("ombry:coder"), json::parse(R"({"chats": [], "current": null})"));

  // A failed role load reports ok false, status "error" and a non-empty message.
  JsonAnswer failed = post("/api/roles/load", {{"role", "coder"}, {"model", "missing.gguf"}});
  EXPECT_EQ(failed.body["ok"], false);
  EXPECT_EQ(failed.body["status"], "error");
  EXPECT_FALSE(failed.body["error"].get<std::string>().empty()) << failed.raw;

  load_model("coder");
  EXPECT_EQ(get("/api/roles").body["roles"]["coder"]["model"], MODEL);
  // " coder " is trimmed to the coder role, and its chat lands only in the "ombry:coder" scope.
  // The default list stays empty and equals the "quorvel" scope's list.
  streamed_turn({{"prompt", "Write a loop"}, {"max_tokens", 4}, {"role", " coder "}});

  json coder = chat_list("ombry:coder");
  ASSERT_EQ(coder["chats"].size(), 1u) << coder.dump();
  EXPECT_EQ(coder["chats"][0]["scope"], "ombry:coder");
  EXPECT_EQ(coder["current"], coder["chats"][0]["id"]);
  EXPECT_EQ(chat_list(), json::parse(R"({"chats": [], "current": null})")) << "the window's list is untouched";
  EXPECT_EQ(chat_list("quorvel"), chat_list());
}

TEST_F(InternalApi, ChatsAreExportedImportedAndSplit) {
  const json messages = json::parse(R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yo"}])");
  // Import trims the title and adds " (imported)", answering a fresh 32-character id.
  JsonAnswer first = post("/api/chats/import", {{"memory", {{"title", " Notes "}, {"messages", messages}}}});
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(keys(first.body), (std::vector<std::string>{"ok", "id", "title"}));
  EXPECT_EQ(first.body["title"], "Notes (imported)");
  const json id = first.body["id"];
  EXPECT_EQ(id.get<std::string>().size(), 32u);

  JsonAnswer exported = post("/api/chats/export", {{"id", id}});
  ASSERT_EQ(exported.status, 200) << exported.raw;
  const json envelope = exported.body["memory"];
  // The export envelope's fields, in order. exported_at is a float, and the chat keeps its title,
  // model, creation time and the exact messages.
  EXPECT_EQ(keys(envelope),
            (std::vector<std::string>{"quorvel_memory", "kind", "app", "app_version", "exported_at", "chat"}));
  EXPECT_EQ(envelope["quorvel_memory"], 1);
  EXPECT_EQ(envelope["kind"], "chat");
  EXPECT_EQ(envelope["app"], "Quorvel Inference");
  EXPECT_EQ(envelope["app_version"], "0.9.2");
  EXPECT_TRUE(envelope["exported_at"].is_number_float());
  EXPECT_EQ(keys(envelope["chat"]), (std::vector<std::string>{"title", "model", "created", "messages"}));
  EXPECT_EQ(envelope["chat"]["title"], "Notes (imported)");
  EXPECT_TRUE(envelope["chat"]["created"].is_number());
  EXPECT_EQ(envelope["chat"]["messages"], messages);

  // The envelope comes back as a new chat each time, marked once.
  for (int i = 0; i < 2; ++i) {
    JsonAnswer again = post("/api/chats/import", {{"memory", envelope}});
    EXPECT_EQ(again.body["title"], "Notes (imported)");
    EXPECT_NE(again.body["id"], id);
  }
  EXPECT_EQ(chat_list()["chats"].size(), 3u);

  struct Bad {
    std::string name;
    json body;
  };
  // Every shape is refused with the same 400: no memory, null memory, a bare array, an envelope
  // whose chat has no messages, and messages that are not a list.
  for (const Bad& b : std::vector<Bad>{{"no memory", json::object()},
                                       {"null memory", {{"memory", nullptr}}},
                                       {"array", {{"memory", messages}}},
                                       {"no messages", {{"memory", {{"kind", "chat"}, {"chat", {{"messages", json::array()}}}}}}},
                                       {"messages not a list", {{"memory", {{"messages", "hi"}}}}}}) {
    SCOPED_TRACE(b.name);
    JsonAnswer a = post("/api/chats/import", b.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.raw, R"({"ok": false, "error": "not a valid Quorvel memory file"})");
  }

  struct Titled {
    json memory;
    std::string scope, title;
  };
  // A missing title becomes "Imported chat (imported)". The existing mark is recognised regardless
  // of case, as in "Old (IMPORTED)", and a scope in the request places the chat there.
  for (const Titled& t : std::vector<Titled>{{{{"messages", messages}}, "", "Imported chat (imported)"},
                                             {{{"title", "Old (IMPORTED)"}, {"messages", messages}}, "", "Old (IMPORTED)"},
                                             {{{"title", "Mine"}, {"messages", messages}}, "ombry:coder", "Mine (imported)"}}) {
    json body{{"memory", t.memory}};
    if (!t.scope.empty()) body["scope"] = t.scope;
    EXPECT_EQ(post("/api/chats/import", body).body["title"], t.title);
  }
  EXPECT_EQ(chat_list("ombry:coder")["chats"].size(), 1u);
  // 3 earlier chats plus the two default-scope imports above make 5; the coder-scope import is not
  // counted here.
  EXPECT_EQ(chat_list()["chats"].size(), 5u);

  // A split copies the conversation under a marked title, in the source's scope.
  const json coder_id = chat_list("ombry:coder")["chats"][0]["id"];
  EXPECT_EQ(post("/api/chats/pin", {{"id", coder_id}, {"pinned", true}}).status, 200);
  // The clone adds " (split)", stays in the source's scope and is not pinned, even though the
  // source is.
  JsonAnswer split = post("/api/chats/clone", {{"id", coder_id}});
  EXPECT_EQ(split.body["title"], "Mine (imported) (split)");
  json coder = chat_list("ombry:coder")["chats"];
  ASSERT_EQ(coder.size(), 2u);
  for (const json& c : coder) {
    if (c["id"] == split.body["id"]) {
      EXPECT_EQ(c["pinned"], false);
    }
  }
  ASSERT_EQ(post("/api/chats/rename", {{"id", id}, {"title", "Old one (SPLIT)"}}).status, 200);
  // A title already ending in "(SPLIT)", in any case, is not marked again.
  EXPECT_EQ(post("/api/chats/clone", {{"id", id}}).body["title"], "Old one (SPLIT)");

  // Both routes answer an unknown id with the same 404 body.
  for (const char* route : {"/api/chats/clone", "/api/chats/export"}) {
    JsonAnswer a = post(route, {{"id", "nope"}});
    EXPECT_EQ(a.status, 404) << route;
    EXPECT_EQ(a.raw, R"({"ok": false, "error": "chat not found"})") << route;
  }
}

TEST_F(InternalApi, ChatGenerationSettings) {
  // Without an id, the route answers an empty id and settings, along with the preset and mode
  // names.
  EXPECT_EQ(get("/api/chats/gen").raw,
            R"({"ok": true, "id": "", "gen": {}, "presets": ["deterministic", "precise", "balanced", "creative"], )"
            R"("modes": ["off", "hidden", "shown"]})");
  const json id = post("/api/chats/import", {{"memory", {{"messages", {{{"role", "user"}, {"content", "x"}}}}}}})
                      .body["id"];

  // Temperature 5 is clamped to 2.0 and the unknown "bogus" key is dropped. The stored result
  // shows up both in the GET, whose id has a leading encoded space that is trimmed, and in the
  // chat summary.
  JsonAnswer set = post("/api/chats/gen", {{"id", id}, {"gen", {{"temperature", 5}, {"bogus", 1}}}});
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.body["gen"], json({{"temperature", 2.0}})) << set.raw;
  EXPECT_EQ(get("/api/chats/gen?id=%20" + id.get<std::string>()).body["gen"], json({{"temperature", 2.0}}));
  EXPECT_EQ(chat_list()["chats"][0]["gen"], json({{"temperature", 2.0}}));

  // A null gen clears the settings. An unknown id answers 404, echoing the id with empty settings.
  EXPECT_EQ(post("/api/chats/gen", {{"id", id}, {"gen", nullptr}}).body["gen"], json::object());
  JsonAnswer unknown = post("/api/chats/gen", {{"id", "nope"}, {"gen", {{"top_k", 3}}}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.raw, R"({"ok": false, "id": "nope", "gen": {}})");
}

TEST_F(InternalApi, SystemFactsAndPlacement) {
  const std::vector<std::string> system_keys{
      "version",      "runner",       "backend",       "ram_mb",       "ram_total_mb", "ram_used_mb",
      "cpu_threads",  "cpu_percent",  "gpu_name",      "gpu_percent",  "omp_threads",  "away_mode",
      "threads_normal", "threads_away", "loaded_model", "loaded_models", "roles",       "native",
      "max_ctx",      "gpu_layers",   "edition",       "edition_label"};
  JsonAnswer system = get("/api/system");
  ASSERT_EQ(system.status, 200) << system.raw;
  // The exact field order of /api/system; loaded_model is null until a model is loaded.
  EXPECT_EQ(keys(system.body), system_keys);
  EXPECT_EQ(system.body["loaded_model"], nullptr);

  load_model();
  system = get("/api/system");
  EXPECT_EQ(system.body["loaded_model"], MODEL) << system.raw;
  EXPECT_EQ(system.body["away_mode"], false);

  JsonAnswer gpu = get("/api/gpu");
  // On this CPU-only build gpu_layers is unset and its effective value is 0. The tiny model
  // reports 2 layers and no experts, so it is not MoE.
  EXPECT_EQ(keys(gpu.body), (std::vector<std::string>{"ok", "edition", "edition_label", "gpu_capable", "gpu_name",
                                                      "gpu_integrated", "gpu_layers", "gpu_layers_effective",
                                                      "cpu_moe", "n_cpu_moe", "moe_supported", "model",
                                                      "model_layers", "model_experts", "is_moe"}));
  EXPECT_EQ(gpu.body["edition"], "cpu");
  EXPECT_EQ(gpu.body["gpu_capable"], false);
  EXPECT_EQ(gpu.body["gpu_layers"], nullptr);
  EXPECT_EQ(gpu.body["gpu_layers_effective"], 0);
  EXPECT_EQ(gpu.body["model"], MODEL);
  EXPECT_EQ(gpu.body["model_layers"], 2);
  EXPECT_EQ(gpu.body["model_experts"], 0);
  EXPECT_EQ(gpu.body["is_moe"], false);

  struct Setting {
    std::string route;
    json body;
    std::string wire;  // exact answer, when not empty
  };
  // Refused settings still answer 200, with ok false. A gpu_layers body without a value resets it
  // to null and reloads, and the benchmark is unavailable without GPU support.
  for (const Setting& s : std::vector<Setting>{
           {"/api/context", {{"n_ctx", "big"}}, R"({"ok": false, "error": "invalid size"})"},
           {"/api/context", {{"n_ctx", 100}}, R"({"ok": false, "error": "size too small"})"},
           {"/api/gpu_layers", {{"n_gpu_layers", "all"}}, R"({"ok": false, "error": "invalid value"})"},
           {"/api/gpu_layers", json::object(), R"({"ok": true, "gpu_layers": null, "effective": 0, "reloaded": true})"},
           {"/api/gpu/benchmark", json::object(),
            R"({"ok": false, "error": "This build has no GPU support to compare against."})"}}) {
    SCOPED_TRACE(s.route + " " + s.body.dump());
    JsonAnswer a = post(s.route, s.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.raw, s.wire);
  }

  // A context of 1024 is accepted and reloads the model; an empty MoE body turns cpu_moe off. The
  // same model remains loaded afterwards.
  JsonAnswer context = post("/api/context", {{"n_ctx", 1024}});
  EXPECT_EQ(context.body["ok"], true) << context.raw;
  EXPECT_EQ(context.body["context_size"], 1024);
  EXPECT_EQ(context.body["reloaded"], true);
  JsonAnswer moe = post("/api/moe_placement", json::object());
  EXPECT_EQ(keys(moe.body), (std::vector<std::string>{"ok", "cpu_moe", "n_cpu_moe", "supported", "reloaded"}));
  EXPECT_EQ(moe.body["cpu_moe"], false);
  EXPECT_EQ(get("/api/system").body["loaded_model"], MODEL) << "the model survives every change";
}

TEST_F(InternalApi, ModelCheckStaysInsideTheModelsFolder) {
  // The name is trimmed before lookup.
  JsonAnswer ok = post("/api/model_check", {{"model", "  tiny-dense.gguf "}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(keys(ok.body), (std::vector<std::string>{"status", "arch", "reason", "hint", "ok", "model"}));
  EXPECT_EQ(ok.body["status"], "ok");
  EXPECT_EQ(ok.body["arch"], "llama");
  EXPECT_EQ(ok.body["model"], MODEL);

  JsonAnswer bad = post("/api/model_check", {{"model", "unknown-arch.gguf"}});
  EXPECT_EQ(bad.body["status"], "unsupported") << bad.raw;
  // Index 2 is unknown-arch.gguf in the sorted listing. Its check result is remembered there until
  // the reset returns it to "untested".
  EXPECT_EQ(get("/api/tags").body["models"][2]["compat"], "unsupported") << "the listing knows it now";
  EXPECT_EQ(post("/api/model_check/reset").raw, R"({"ok": true})");
  EXPECT_EQ(get("/api/tags").body["models"][2]["compat"], "untested");

  // Names that climb out of the folder are refused even though outside.gguf exists, and they give
  // the same 404 as missing or empty names.
  for (const char* name : {"../outside.gguf", "sub/../../outside.gguf", "missing.gguf", ""}) {
    SCOPED_TRACE(name);
    JsonAnswer a = post("/api/model_check", {{"model", name}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.raw, R"({"ok": false, "error": "model not found"})");
  }
}

}  // namespace
}  // namespace quorvel::test
