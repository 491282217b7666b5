// The public API over HTTP, served in this process by the real frame with an
// engine on a generated model (one thread: fastest for the tiny model on a
// busy machine). The model's weights are random and it never ends an answer
// by itself, so answers are checked by shape and run to max_tokens.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/models_dir.h"
#include "engine/quorvel_engine.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "runtime/compat.h"
#include "service/api_v1/api_v1.h"
#include "service/api_v1/token.h"
#include "service/http_frame.h"
#include "support/http_probe.h"
#include "support/temp_dir.h"

namespace quorvel::service::api_v1 {
namespace {

namespace fs = std::filesystem;
using test::HttpAnswer;

constexpr const char* MODEL = "tiny.gguf";
const std::string MISSING_KEY =
    "Missing API key. Send 'Authorization: Bearer <token>'. Your token is in the Quorvel config file under "
    "'api_token'.";

// The body of a chunked answer, put back together.
std::string dechunk(const HttpAnswer& a) {
  // Without a transfer-encoding header the body is returned as is. Otherwise each chunk is a hex
  // size line, the data and a CRLF. Example: "5\r\nhello\r\n0\r\n\r\n" reads size 5 at position 0,
  // appends "hello", moves to 1+2+5+2=10, then stops at the 0 chunk.
  if (a.headers.count("transfer-encoding") == 0) return a.body;
  std::string out;
  std::size_t pos = 0;
  while (pos < a.body.size()) {
    std::size_t eol = a.body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // stoul throws on a size line that is not hex, which fails the test as an exception.
    std::size_t n = std::stoul(a.body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out += a.body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// The events of a server-sent event stream: each JSON object, and "[DONE]"
// as a string. Anything that is not a "data: " event fails the test.
std::vector<json> events_of(const HttpAnswer& a) {
  std::vector<json> out;
  const std::string body = dechunk(a);
  std::size_t pos = 0;
  while (pos < body.size()) {
    // Events are separated by a blank line; after the last event, no text may remain without one.
    std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated event: " << body.substr(pos);
      break;
    }
    std::string event = body.substr(pos, end - pos);
    pos = end + 2;
    if (event.rfind("data: ", 0) != 0) {
      ADD_FAILURE() << "not a data event: " << event;
      continue;
    }
    // Drops the six characters of "data: ".
    std::string data = event.substr(6);
    // "[DONE]" is kept as a JSON string so that it compares equal to "[DONE]". Any other data must
    // parse as JSON or the call throws.
    out.push_back(data == "[DONE]" ? json("[DONE]") : json::parse(data));
  }
  return out;
}

// Returns the keys in the order the answer has them. The expected key lists are not sorted, so
// these checks depend on json keeping insertion order.
json keys_of(const json& object) {
  json keys = json::array();
  for (auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

void expect_cors(const HttpAnswer& a) {
  // at() throws when a CORS header is missing, so its absence fails the test.
  EXPECT_EQ(a.headers.at("access-control-allow-origin"), "*");
  EXPECT_EQ(a.headers.at("access-control-allow-headers"), "Authorization, Content-Type, X-Quorvel-Key");
  EXPECT_EQ(a.headers.at("access-control-allow-methods"), "GET, POST, OPTIONS");
}

json envelope(const std::string& type, const std::string& message, const json& param = nullptr) {
  // The code field repeats the type, and param is null unless given.
  return {{"error", {{"type", type}, {"message", message}, {"param", param}, {"code", type}}}};
}

// One server serves the whole suite. QUORVEL_HOME points at a temporary directory, tiny-dense is
// copied in twice (once under "more/"), and the engine runs the compat backend on one thread. The
// server is bound to a free local port and serves on its own thread. All objects are raw static
// pointers so they survive between tests until teardown.
class PublicApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new test::TempDir();
    platform::set_env("QUORVEL_HOME", ((*home_) / "data").string());
    store::load();
    const fs::path models = (*home_) / "models";
    fs::create_directories(models / "more");
    fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / "tiny-dense.gguf", models / MODEL);
    // The second copy sits in a subdirectory, so the model list holds the nested name
    // "more/second.gguf".
    fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / "tiny-dense.gguf", models / "more" / "second.gguf");
    engine::set_models_dir(models);

    cache_ = new runtime::compat::CompatCache((*home_) / "data", "api-test");
    engine::EngineOptions options;
    options.backend = "compat";
    options.edition = "cpu";
    // The logical, normal and away counts are all one.
    options.threads = runtime::hardware::ThreadCounts{1, 1, 1};
    options.compat = cache_;
    engine_ = new engine::QuorvelEngine(options);

    auto routes = std::make_shared<RouteTable>();
    values_ = new ServiceValues();
    values_->version = "9.9.9";
    values_->edition = "cpu";
    token_state_ = new ApiToken();
    register_public_api(*routes, ServiceContext{*engine_, *values_, *token_state_});
    server_ = new HttpServer(routes);
    port_ = test::free_port();
    // bind returns a false value when binding succeeds.
    ASSERT_FALSE(server_->bind("127.0.0.1", port_));
    // serve blocks until stop(), so it runs on its own thread.
    serving_ = new std::thread([] { server_->serve(); });
    // Fetches the token the API will demand, creating it if needed.
    token_ = token_state_->ensure();
  }

  static void TearDownTestSuite() {
    // The server is stopped and its thread joined before the objects its routes were given are
    // deleted.
    server_->stop();
    serving_->join();
    delete serving_;
    delete server_;
    delete token_state_;
    delete values_;
    delete engine_;
    delete cache_;
    platform::unset_env("QUORVEL_HOME");
    delete home_;
  }

  // One header line with its CRLF, ready to prefix other headers.
  static std::string bearer() { return "Authorization: Bearer " + token_ + "\r\n"; }

  // By default the token is sent; passing "" sends a request without it.
  static HttpAnswer get(const std::string& target, const std::string& headers = bearer()) {
    return test::request(port_, "GET", target, headers);
  }
  static HttpAnswer post(const std::string& target, const json& body, const std::string& headers = bearer()) {
    // Content-Type is appended after whatever headers the caller passes.
    return test::request(port_, "POST", target, headers + "Content-Type: application/json\r\n", body.dump());
  }
  static json json_of(const HttpAnswer& a) { return json::parse(a.body); }

  static inline test::TempDir* home_ = nullptr;
  static inline runtime::compat::CompatCache* cache_ = nullptr;
  static inline engine::QuorvelEngine* engine_ = nullptr;
  static inline ServiceValues* values_ = nullptr;
  static inline ApiToken* token_state_ = nullptr;
  static inline HttpServer* server_ = nullptr;
  static inline std::thread* serving_ = nullptr;
  static inline int port_ = 0;
  static inline std::string token_;
};

struct RouteCall {
  std::string method, path;
  json body;
};

// Every route except health. Bodies are plausible, but the token check answers before they matter.
const std::vector<RouteCall> PROTECTED = {
    {"GET", "/v1/models", nullptr},
    {"GET", "/v1/roles", nullptr},
    {"GET", "/v1/presets", nullptr},
    {"POST", "/v1/models/load", {{"model", MODEL}}},
    {"POST", "/v1/models/unload", json::object()},
    {"POST", "/v1/generate", {{"prompt", "hi"}, {"max_tokens", 2}}},
    {"POST", "/v1/chat", {{"messages", json::array({{{"content", "hi"}}})}, {"max_tokens", 2}}},
    {"POST", "/v1/chat/completions", {{"messages", json::array({{{"content", "hi"}}})}, {"max_tokens", 2}}},
    {"POST", "/v1/completions", {{"prompt", "hi"}, {"max_tokens", 2}}},
};

HttpAnswer call(int port, const RouteCall& c, const std::string& headers) {
  // A null body means the request carries no body.
  return test::request(port, c.method, c.path, headers, c.body.is_null() ? "" : c.body.dump());
}

TEST_F(PublicApi, EveryRouteButHealthNeedsTheToken) {
  for (const RouteCall& c : PROTECTED) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpAnswer a = call(port_, c, "");
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(json_of(a), envelope("authentication_error", MISSING_KEY));
    expect_cors(a);
    // Each is a wrong token rather than a missing one: a foreign value, the token with a character
    // added, a 46-character prefix, and that prefix plus a two-byte UTF-8 letter. All four must
    // get "Invalid API key.".
    for (const std::string& wrong : {std::string("Authorization: Bearer qvl-not-the-token\r\n"),
                                     "Authorization: Bearer " + token_ + "x\r\n",
                                     "X-Quorvel-Key: " + token_.substr(0, 46) + "\r\n",
                                     "Authorization: Bearer " + token_.substr(0, 46) + "\xc3\xa9\r\n"}) {
      a = call(port_, c, wrong);
      EXPECT_EQ(a.status, 401) << wrong;
      EXPECT_EQ(json_of(a), envelope("authentication_error", "Invalid API key.")) << wrong;
    }
  }
  for (const std::string path : {"/v1", "/v1/health"}) EXPECT_EQ(get(path, "").status, 200) << path;

  // Header names and "bearer" are matched in any case, and X-Quorvel-Key is trimmed of surrounding
  // spaces. An Authorization header with another scheme does not stop X-Quorvel-Key from being
  // used.
  for (const std::string& right : {"authorization: bearer " + token_ + "\r\n", "X-Quorvel-Key:  " + token_ + " \r\n",
                                   "Authorization: Basic abc\r\nX-Quorvel-Key: " + token_ + "\r\n"})
    EXPECT_EQ(get("/v1/models", right).status, 200) << right;

  // The token is checked before anything of the body is read.
  HttpAnswer a = test::send_raw(port_, "POST /v1/chat HTTP/1.1\r\nHost: x\r\nContent-Length: 33554433\r\n\r\n");
  // The announced length is one byte over the limit, yet the answer is 401 rather than 413.
  EXPECT_EQ(a.status, 401);
}

TEST_F(PublicApi, SwitchedOffTheCheckLetsEveryoneIn) {
  // The setting lives in the shared store, so the test turns it back on before it ends; later
  // health checks expect auth_required true.
  store::set("api_auth_required", false);
  EXPECT_EQ(json_of(get("/v1/health", ""))["auth_required"], false);
  EXPECT_EQ(get("/v1/presets", "").status, 200);
  EXPECT_EQ(get("/v1/models", "Authorization: Bearer wrong\r\n").status, 200);
  store::set("api_auth_required", true);
  EXPECT_EQ(get("/v1/presets", "").status, 401);
}

// Requests are written raw so that malformed Content-Length headers can be sent.
TEST_F(PublicApi, BadRequestsGetTheirAnswers) {
  struct Case {
    std::string name, raw_tail;  // headers after the request line, Host and the token; then the body
    int status;
    json answer;
  };
  const std::string path = "/v1/chat/completions";
  // A null answer means only the type and the "Body is not valid JSON: " prefix are checked.
  // Content-Length must be plain digits: "ten", "1_0" and "+2" share one message, while "-1" has
  // its own. The limit is 33554432 bytes, so one more gives 413. An empty body passes parsing and
  // fails on the messages field.
  const std::vector<Case> cases = {
      {"not JSON", "Content-Length: 5\r\n\r\nhello", 400, nullptr},
      {"not an object", "Content-Length: 6\r\n\r\n[1, 2]", 400,
       envelope("invalid_request_error", "Body must be a JSON object.")},
      {"a JSON text", "Content-Length: 4\r\n\r\n\"hi\"", 400,
       envelope("invalid_request_error", "Body must be a JSON object.")},
      {"length not a number", "Content-Length: ten\r\n\r\n{}", 400,
       envelope("invalid_request_error", "Content-Length must be a number.")},
      {"length with a separator, which HTTP forbids", "Content-Length: 1_0\r\n\r\n{}", 400,
       envelope("invalid_request_error", "Content-Length must be a number.")},
      {"length with a plus sign", "Content-Length: +2\r\n\r\n{}", 400,
       envelope("invalid_request_error", "Content-Length must be a number.")},
      {"length negative", "Content-Length: -1\r\n\r\n{}", 400,
       envelope("invalid_request_error", "Content-Length must not be negative.")},
      {"length one over the limit", "Content-Length: 33554433\r\n\r\n", 413,
       envelope("request_too_large",
                "Request body is 33554433 bytes; the limit is 33554432 (32 MB). Send less text, or split the "
                "request.")},
      {"no body", "Content-Length: 0\r\n\r\n", 400,
       envelope("invalid_request_error", "'messages' must be a non-empty array of {role, content} objects.",
                "messages")},
      {"message not an object", "Content-Length: 20\r\n\r\n{\"messages\": [\"hi\"]}", 400,
       envelope("invalid_request_error", "messages[0] must be an object.", "messages")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = test::send_raw(port_, "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + bearer() + c.raw_tail);
    EXPECT_EQ(a.status, c.status);
    expect_cors(a);
    json body = json_of(a);
    if (c.answer.is_null()) {
      EXPECT_EQ(body["error"]["type"], "invalid_request_error");
      EXPECT_EQ(body["error"]["message"].get<std::string>().rfind("Body is not valid JSON: ", 0), 0u) << a.body;
    } else {
      EXPECT_EQ(body, c.answer);
    }
  }

  // A body that stops short of its announced length (the server waits for
  // the rest until its read time-out).
  HttpAnswer a = test::send_raw(
      port_, "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + bearer() + "Content-Length: 40\r\n\r\n{\"messages\"", 30000);
  // The server must answer a body shorter than its Content-Length with a 400 and a specific
  // message.
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json_of(a), envelope("invalid_request_error", "Request body ended earlier than Content-Length said."));
}

TEST_F(PublicApi, FieldFaultsOfAGenerationAreRefusedBeforeItRuns) {
  const json hi = json::array({{{"role", "user"}, {"content", "hi"}}});
  struct Case {
    std::string path;
    json body;
    json answer;
  };
  // Each is a field fault answered with 400 before generation starts, including the reasoning case
  // that asks for a stream. A doubled slash and a query on the path still reach /v1/generate.
  const std::vector<Case> cases = {
      {"/v1/chat/completions", {{"messages", json::array({{{"role", "user"}, {"content", nullptr}}})}},
       envelope("invalid_request_error", "messages[0].content must be a string.", "messages")},
      {"/v1/chat", {{"messages", json::array({{{"role", "system"}, {"content", "x"}}})}},
       envelope("invalid_request_error", "'messages' needs at least one user turn.", "messages")},
      {"/v1/generate", {{"prompt", "  "}},
       envelope("invalid_request_error", "'prompt' is required and must be a non-empty string.", "prompt")},
      {"/v1/generate//?x=1", {{"prompt", "  "}},
       envelope("invalid_request_error", "'prompt' is required and must be a non-empty string.", "prompt")},
      {"/v1/chat/completions", {{"messages", hi}, {"role", "nobody-loaded-me"}},
       envelope("invalid_request_error",
                "No model specified and none loaded for role 'nobody-loaded-me'. Pass \"model\", or POST "
                "/v1/models/load first.",
                "model")},
      {"/v1/chat/completions", {{"messages", hi}, {"model", MODEL}, {"preset", "Spicy"}},
       envelope("invalid_request_error",
                "Unknown preset 'Spicy'. Known presets: deterministic, precise, balanced, creative.", "preset")},
      {"/v1/completions", {{"prompt", "hi"}, {"model", MODEL}, {"max_tokens", 0}},
       envelope("invalid_request_error", "'max_tokens' must be greater than zero.", "max_tokens")},
      {"/v1/completions", {{"prompt", "hi"}, {"model", MODEL}, {"max_tokens", "lots"}},
       envelope("invalid_request_error", "'max_tokens' must be a whole number.", "max_tokens")},
      {"/v1/chat", {{"messages", hi}, {"model", MODEL}, {"temperature", "warm"}},
       envelope("invalid_request_error", "'temperature' must be a number.", "temperature")},
      {"/v1/chat", {{"messages", hi}, {"model", MODEL}, {"reasoning", "loud"}, {"stream", true}},
       envelope("invalid_request_error", "Unknown reasoning mode 'loud'. Known: off, hidden, shown.", "reasoning")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    HttpAnswer a = post(c.path, c.body);
    EXPECT_EQ(a.status, 400);
    // Even with stream requested, a refused request answers as plain JSON, not as an event stream.
    EXPECT_EQ(a.headers["content-type"], "application/json") << "refused before any stream opens";
    EXPECT_EQ(json_of(a), c.answer);
  }

  // A model file that does not exist is a model_error tied to the model field, with a message that
  // is not empty.
  HttpAnswer a = post("/v1/generate", {{"prompt", "hi"}, {"model", "no-such-model.gguf"}, {"role", "coder"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json_of(a)["error"]["type"], "model_error");
  EXPECT_EQ(json_of(a)["error"]["param"], "model");
  EXPECT_FALSE(json_of(a)["error"]["message"].get<std::string>().empty());
}

TEST_F(PublicApi, UnknownEndpointsListThePaths) {
  // All paths in alphabetical order, as every 404 must list them.
  const std::string available =
      "/v1, /v1/chat, /v1/chat/completions, /v1/completions, /v1/generate, /v1/health, /v1/models, "
      "/v1/models/load, /v1/models/unload, /v1/presets, /v1/roles";
  struct Case {
    std::string method, target, shown;
  };
  for (const Case& c : std::vector<Case>{{"POST", "/v1/health", "POST /v1/health"},
                                         {"GET", "/v1/chat", "GET /v1/chat"},
                                         {"GET", "/v1/nothing/?x=1", "GET /v1/nothing"}}) {
    // No token is sent; unknown endpoints answer 404 anyway. A wrong method on a known path counts
    // as unknown, and the path shown drops its trailing slash and query.
    HttpAnswer a = test::request(port_, c.method, c.target, "", c.method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 404) << c.target;
    EXPECT_EQ(json_of(a), envelope("not_found", "No such endpoint: " + c.shown + ". Available: " + available));
    expect_cors(a);
  }
}

TEST_F(PublicApi, HealthAnswersUnderEveryFormOfItsPath) {
  for (const std::string target : {"/v1", "/v1/", "/v1//", "/v1?probe=1", "/v1/health", "/v1/health/"}) {
    HttpAnswer a = get(target, "");
    ASSERT_EQ(a.status, 200) << target;
    // The body is compared as exact text, spacing and key order included; version and edition come
    // from the ServiceValues set up in the fixture.
    EXPECT_EQ(a.body, R"({"ok": true, "service": "quorvel-inference", "api_version": "1.0", "version": "9.9.9", )"
                      R"("edition": "cpu", "auth_required": true})");
    EXPECT_EQ(a.headers["content-type"], "application/json");
    expect_cors(a);
  }
}

TEST_F(PublicApi, OptionsIsTheCrossOriginPreflight) {
  // The preflight needs no token and answers 204 with an empty body.
  HttpAnswer a = test::request(port_, "OPTIONS", "/v1/chat", "Origin: http://elsewhere.example\r\n");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.headers["content-length"], "0");
  expect_cors(a);
}

TEST_F(PublicApi, ListsModelsPresetsAndRoles) {
  json models = json_of(get("/v1/models"));
  EXPECT_EQ(models["object"], "list");
  ASSERT_EQ(models["data"].size(), 2u);
  json names = json::array();
  for (const json& m : models["data"]) names.push_back(m["id"]);
  // Models are listed by name, so the nested "more/second.gguf" comes before "tiny.gguf"; index 1
  // is therefore tiny.gguf.
  EXPECT_EQ(names, json::array({"more/second.gguf", MODEL}));
  const json& entry = models["data"][1];
  EXPECT_EQ(keys_of(entry), json::array({"id", "object", "created", "owned_by", "quorvel"}));
  EXPECT_EQ(entry["object"], "model");
  EXPECT_EQ(entry["created"], 0);
  EXPECT_EQ(entry["owned_by"], "quorvel");
  EXPECT_EQ(keys_of(entry["quorvel"]), json::array({"path", "size_gb", "arch", "loaded", "compat", "compat_hint"}));
  EXPECT_EQ(entry["quorvel"]["arch"], "llama");

  json presets = json_of(get("/v1/presets"));
  ASSERT_EQ(presets["data"].size(), 4u);
  EXPECT_EQ(presets["data"][0], json({{"id", "deterministic"},
                                      {"label", "Deterministic"},
                                      {"description", "Same answer every time. For testing and anything you need to "
                                                      "reproduce."},
                                      {"parameters", {{"temperature", 0.0}, {"top_p", 1.0}, {"top_k", 1},
                                                      {"repeat_penalty", 1.0}}}}));
  EXPECT_EQ(presets["data"][3]["id"], "creative");

  // Loads into "assistant" and unloads at the end, so later tests find that role empty.
  ASSERT_EQ(post("/v1/models/load", {{"model", MODEL}, {"role", "assistant"}}).status, 200);
  json roles = json_of(get("/v1/roles"));
  EXPECT_EQ(roles["object"], "list");
  EXPECT_EQ(roles["api_role"], "api");
  EXPECT_EQ(roles["roles"]["assistant"]["model"], MODEL);
  EXPECT_FALSE(roles["roles"].contains("default"));
  EXPECT_EQ(json_of(post("/v1/models/unload", {{"role", "assistant"}}))["unloaded"], MODEL);
}

TEST_F(PublicApi, LoadsAndUnloadsARole) {
  // A model name of spaces only counts as missing.
  HttpAnswer a = post("/v1/models/load", {{"model", "  "}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json_of(a), envelope("invalid_request_error", "'model' is required.", "model"));

  a = post("/v1/models/load", {{"model", "missing.gguf"}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json_of(a)["error"]["type"], "model_error");

  // Model name and role are trimmed before use.
  a = post("/v1/models/load", {{"model", " more/second.gguf "}, {"role", " coder "}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok": true, "model": "more/second.gguf", "role": "coder"})");

  a = post("/v1/models/unload", {{"role", "coder"}});
  EXPECT_EQ(a.body, R"({"ok": true, "unloaded": "more/second.gguf", "role": "coder"})");
  // Unloading an empty role, or one never used, still answers ok with a null "unloaded".
  a = post("/v1/models/unload", {{"role", "coder"}});
  EXPECT_EQ(a.body, R"({"ok": true, "unloaded": null, "role": "coder"})");
  a = post("/v1/models/unload", {{"role", "never-used"}});
  EXPECT_EQ(json_of(a), json({{"ok", true}, {"unloaded", nullptr}, {"role", "never-used"}}));
}

// What each generation route is sent and answers in.
struct Form {
  // path and base body of a route, the prefix of its ids, and the object names of its whole answer
  // and of its stream chunks.
  std::string path;
  json body;
  std::string id_prefix, object, chunk_object;
};

// /v1/generate and /v1/chat share Quorvel's own forms. /v1/completions takes its prompt as an
// array of strings and uses the same object name for chunks as for whole answers.
const std::vector<Form> FORMS = {
    {"/v1/generate", {{"prompt", "Say hello"}, {"system", "Be kind."}}, "gen-", "quorvel.completion",
     "quorvel.completion.chunk"},
    {"/v1/chat",
     {{"messages", json::array({{{"role", "system"}, {"content", "Be kind."}}, {{"role", "user"}, {"content", "Hi"}}})}},
     "gen-", "quorvel.completion", "quorvel.completion.chunk"},
    {"/v1/chat/completions",
     {{"messages", json::array({{{"role", "system"}, {"content", "Be kind."}}, {{"role", "user"}, {"content", "Hi"}}})}},
     "chatcmpl-", "chat.completion", "chat.completion.chunk"},
    {"/v1/completions", {{"prompt", json::array({"Once", "upon"})}}, "cmpl-", "text_completion", "text_completion"},
};

// The model never ends an answer itself, so every answer runs to 6 tokens and finishes with
// "length".
json request_body(const Form& f, bool stream) {
  json body = f.body;
  body["model"] = MODEL;
  body["preset"] = "deterministic";  // greedy: the same prompt gives the same answer
  body["max_tokens"] = 6;
  body["stream"] = stream;
  return body;
}

// The answer text of a whole answer, and its end, by form.
std::string whole_text(const Form& f, const json& a) {
  // Both Quorvel forms put the answer in "text", the chat form in the first choice's message, and
  // the completions form in the first choice's text.
  if (f.object == "quorvel.completion") return a["text"];
  if (f.object == "chat.completion") return a["choices"][0]["message"]["content"];
  return a["choices"][0]["text"];
}

void expect_id(const Form& f, const json& id) {
  // An id is the form's prefix followed by exactly 24 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(id.get<std::string>(), std::regex(f.id_prefix + "[0-9a-f]{24}"))) << id;
}

TEST_F(PublicApi, WholeAnswersInEachForm) {
  for (const Form& f : FORMS) {
    SCOPED_TRACE(f.path);
    HttpAnswer http = post(f.path, request_body(f, false));
    ASSERT_EQ(http.status, 200) << http.body;
    expect_cors(http);
    json a = json_of(http);
    expect_id(f, a["id"]);
    EXPECT_EQ(a["object"], f.object);
    EXPECT_EQ(a["model"], MODEL);
    // created is in seconds since the epoch and must lie within 60 of the current time.
    EXPECT_NEAR(a["created"].get<double>(), static_cast<double>(std::time(nullptr)), 60);
    EXPECT_FALSE(whole_text(f, a).empty());
    json usage = a["usage"];
    EXPECT_EQ(keys_of(usage), json::array({"prompt_tokens", "completion_tokens", "total_tokens", "approximate"}));
    EXPECT_EQ(usage["completion_tokens"], 6) << "the model's own count";
    // Usage is marked approximate, yet total_tokens must still equal prompt_tokens plus the 6
    // generated.
    EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + 6);
    EXPECT_EQ(usage["approximate"], true);
    EXPECT_GT(a["timings"]["total_ms"].get<double>(), 0.0);
    if (f.object == "quorvel.completion") {
      EXPECT_EQ(keys_of(a), json::array({"id", "object", "created", "model", "role", "text", "done", "stop_reason",
                                         "truncated", "max_tokens", "usage", "timings"}));
      EXPECT_EQ(a["role"], "api");
      EXPECT_EQ(a["done"], true);
      EXPECT_EQ(a["stop_reason"], "length");
      EXPECT_EQ(a["truncated"], true);
      EXPECT_EQ(a["max_tokens"], 6);
    } else if (f.object == "chat.completion") {
      EXPECT_EQ(keys_of(a), json::array({"id", "object", "created", "model", "choices", "usage", "timings"}));
      EXPECT_EQ(keys_of(a["choices"][0]), json::array({"index", "message", "finish_reason"}));
      EXPECT_EQ(a["choices"][0]["message"]["role"], "assistant");
      EXPECT_EQ(a["choices"][0]["finish_reason"], "length");
    } else {
      EXPECT_EQ(keys_of(a["choices"][0]), json::array({"index", "text", "logprobs", "finish_reason"}));
      EXPECT_TRUE(a["choices"][0]["logprobs"].is_null());
      EXPECT_EQ(a["choices"][0]["finish_reason"], "length");
    }
  }
}

TEST_F(PublicApi, StreamedAnswersInEachForm) {
  for (const Form& f : FORMS) {
    SCOPED_TRACE(f.path);
    // The whole answer is fetched first; greedy sampling must make the streamed pieces add up to
    // the same text.
    const std::string whole = whole_text(f, json_of(post(f.path, request_body(f, false))));
    HttpAnswer http = post(f.path, request_body(f, true));
    ASSERT_EQ(http.status, 200) << http.body;
    EXPECT_EQ(http.headers["content-type"], "text/event-stream; charset=utf-8");
    EXPECT_EQ(http.headers["cache-control"], "no-cache");
    EXPECT_EQ(http.headers["x-accel-buffering"], "no");
    EXPECT_EQ(http.headers["connection"], "close");
    expect_cors(http);

    std::vector<json> events = events_of(http);
    // At least one content event, the end event and "[DONE]".
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.back(), "[DONE]");
    const json& first = events.front();
    expect_id(f, first["id"]);
    std::size_t i = 0;
    // Only the chat completions stream opens with an event that carries the role and no content;
    // content counting then starts after it.
    if (f.object == "chat.completion") {
      EXPECT_EQ(first["choices"], json::array({{{"index", 0}, {"delta", {{"role", "assistant"}}},
                                                {"finish_reason", nullptr}}}));
      i = 1;
    }
    std::string streamed;
    // Index of the end event, just before "[DONE]".
    const std::size_t last = events.size() - 2;
    for (; i < last; ++i) {
      const json& e = events[i];
      EXPECT_EQ(e["object"], f.chunk_object);
      if (f.object == "quorvel.completion") {
        EXPECT_EQ(keys_of(e), json::array({"id", "object", "created", "model", "delta", "done"}));
        EXPECT_EQ(e["done"], false);
        streamed += e["delta"].get<std::string>();
      } else if (f.object == "chat.completion") {
        EXPECT_EQ(keys_of(e["choices"][0]["delta"]), json::array({"content"}));
        EXPECT_TRUE(e["choices"][0]["finish_reason"].is_null());
        streamed += e["choices"][0]["delta"]["content"].get<std::string>();
      } else {
        EXPECT_TRUE(e["choices"][0]["finish_reason"].is_null());
        streamed += e["choices"][0]["text"].get<std::string>();
      }
    }
    EXPECT_EQ(streamed, whole) << "the pieces make the same answer as the whole form";

    // The end event carries usage and timings, an empty delta or text, and the "length" finish.
    const json& end = events[last];
    EXPECT_EQ(end["object"], f.chunk_object);
    EXPECT_EQ(end["usage"]["completion_tokens"], 6);
    EXPECT_TRUE(end["timings"].contains("total_ms"));
    if (f.object == "quorvel.completion") {
      EXPECT_EQ(end["delta"], "");
      EXPECT_EQ(end["done"], true);
      EXPECT_EQ(end["stop_reason"], "length");
      EXPECT_EQ(end["truncated"], true);
      EXPECT_EQ(end["max_tokens"], 6);
    } else if (f.object == "chat.completion") {
      EXPECT_EQ(end["choices"], json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "length"}}}));
    } else {
      EXPECT_EQ(end["choices"], json::array({{{"index", 0}, {"text", ""}, {"finish_reason", "length"}}}));
    }
    // Every event but "[DONE]" must repeat the first event's id and created time and the model
    // name.
    for (std::size_t k = 0; k + 1 < events.size(); ++k) {
      EXPECT_EQ(events[k]["id"], first["id"]);
      EXPECT_EQ(events[k]["created"], first["created"]);
      EXPECT_EQ(events[k]["model"], MODEL);
    }
  }
}

TEST_F(PublicApi, NamingAModelLoadsItIntoTheRole) {
  const json ask = {{"prompt", "hi"}, {"max_tokens", 2}, {"role", "research"}};
  // Nothing is loaded in "research" yet and no model is named, so the request is refused.
  EXPECT_EQ(post("/v1/generate", ask).status, 400) << "nothing loaded in the role yet";

  json with_model = ask;
  with_model["model"] = "more/second.gguf";
  HttpAnswer a = post("/v1/generate", with_model);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(json_of(a)["role"], "research");
  EXPECT_EQ(json_of(get("/v1/roles"))["roles"]["research"]["model"], "more/second.gguf");

  // A request naming no model is served by the model now loaded in its role.
  a = post("/v1/generate", ask);
  ASSERT_EQ(a.status, 200) << "the role's model serves a request that names none";
  EXPECT_EQ(json_of(a)["model"], "more/second.gguf");

  with_model["model"] = MODEL;
  ASSERT_EQ(post("/v1/generate", with_model).status, 200);
  EXPECT_EQ(json_of(get("/v1/roles"))["roles"]["research"]["model"], MODEL) << "another name replaces the model";
  // Empties the role again so later tests start without it.
  post("/v1/models/unload", {{"role", "research"}});
}

}  // namespace
}  // namespace quorvel::service::api_v1
