// Hostile requests to both APIs through the real executable, as tables: each
// row is a request and the answer it must get, in the form of the API it
// was sent to. None of them may change what the data folder or the models
// folder hold (logs aside), and after each table the engine still answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string MODEL = "tiny-dense.gguf";

// What a row must be answered. Under /api, `text` is the whole body; under
// /v1 it is the error envelope's message (empty: any), and `type` its type.
struct Want {
  int status;
  std::string text;
  std::string type = "invalid_request_error";
};

bool is_v1(const std::string& target) { return target.rfind("/v1", 0) == 0; }

void expect_answer(const HttpAnswer& a, const std::string& target, const Want& want) {
  EXPECT_EQ(a.status, want.status) << a.body.substr(0, 500);
  if (!is_v1(target)) {
    EXPECT_EQ(a.body, want.text);
    return;
  }
  const json body = json::parse(a.body, nullptr, false);
  ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_object()) << a.body.substr(0, 500);
  EXPECT_EQ(body["error"].value("type", ""), want.type) << a.body.substr(0, 500);
  if (!want.text.empty()) {
    EXPECT_EQ(body["error"].value("message", ""), want.text);
  }
}

// Every file under `root` by its place in it, with its bytes; `skip` names
// a first-level folder left out.
std::map<std::string, std::string> snapshot(const fs::path& root, const std::string& skip = "") {
  std::map<std::string, std::string> files;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    if (!skip.empty() && *rel.begin() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) files[rel.string()] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) files[rel.string()] = read_text(it->path());
    else if (it->is_directory()) files[rel.string() + "/"] = "";
  }
  return files;
}

// Sends `raw` one byte every `gap` until the service closes the connection
// or everything is sent; then reads what is left of the answer. `sent`, when
// given, learns how many bytes went out.
HttpAnswer trickle(int port, const std::string& raw, std::chrono::milliseconds gap, std::size_t* sent = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return {};
  }
  std::string data;
  char buf[4096];
  auto read_for = [&](int ms) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) > 0) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  std::size_t count = 0;
  for (char c : raw) {
    if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
    ++count;
    if (!read_for(static_cast<int>(gap.count()))) break;
  }
  if (sent) *sent = count;
  read_for(5000);
  ::close(fd);
  return parse_answer(data);
}

class HostileRequests : public ::testing::Test {
 protected:
  // A models folder with the tiny model, a folder, two files that are not
  // models, a link to a folder outside it and one to a device; beside it a
  // model outside the folder. The data folder holds a chat and a memory.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    const TempDir& home = *home_;
    fs::create_directories(home / "models" / "sub");
    fs::create_directories(home / "outside");
    fs::create_directories(home / "data");
    fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / MODEL, home / "models" / MODEL);
    fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / MODEL, home / "outside" / "secret.gguf");
    write_text(home / "models" / "notes.txt", "not a model\n");
    write_text(home / "models" / "fake.gguf", "not a model either\n");
    fs::create_directory_symlink("../outside", home / "models" / "linkdir");
    fs::create_symlink("/dev/zero", home / "models" / "zero.gguf");
    write_text(home / "data" / "config.json", json{{"models_dir", (home / "models").string()}}.dump(2));
    port_ = free_port();
    service_ = new ServiceProcess(QUORVEL_EXE, {"--server"}, service_env(home, port_));
    ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
    token_ = json::parse(read_text(home / "data" / "config.json")).value("api_token", "");

    const json chat = json::parse(post("/api/chats/import", R"({"memory": {"title": "Kept", "messages": [)"
                                                             R"({"role": "user", "content": "hi"}]}})").body);
    chat_id_ = chat.value("id", "");
    ASSERT_FALSE(chat_id_.empty()) << chat.dump();
    ASSERT_EQ(post("/api/memory/add", R"({"text": "a kept fact"})").status, 200);
    ASSERT_EQ(json::parse(post("/api/load", json{{"model", MODEL}}.dump()).body).value("status", ""), "loaded");
    before_ = new Snapshot{snapshot(home / "data", "logs"), snapshot(home / "models")};
  }
  static void TearDownTestSuite() {
    delete before_;
    delete service_;
    delete home_;
  }

  static HttpAnswer post(const std::string& target, const std::string& body) {
    return request(port_, "POST", target, is_v1(target) ? "Authorization: Bearer " + token_ + "\r\n" : "", body);
  }
  // A request head as raw bytes: `line`, the usual Host, token and closing
  // headers, then `headers`; the caller ends it with a blank line.
  static std::string head(const std::string& line, const std::string& headers = "") {
    return line + "\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAuthorization: Bearer " + token_ +
           "\r\nConnection: close\r\n" + headers;
  }

  // The engine answers, and nothing stored has changed.
  static void expect_unharmed() {
    ASSERT_EQ(service_->wait_exit(0ms), std::nullopt) << service_->output().substr(0, 4000);
    EXPECT_EQ(request(port_, "GET", "/api/ping").status, 200);
    const HttpAnswer health = request(port_, "GET", "/v1/models", "Authorization: Bearer " + token_ + "\r\n");
    EXPECT_EQ(health.status, 200) << health.body;
    EXPECT_EQ(snapshot(*home_ / "data", "logs"), before_->data);
    EXPECT_EQ(snapshot(*home_ / "models"), before_->models);
  }

  struct Snapshot {
    std::map<std::string, std::string> data, models;
  };
  static inline TempDir* home_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
  static inline Snapshot* before_ = nullptr;
  static inline int port_ = 0;
  static inline std::string token_, chat_id_;
};

// The frame's own refusals: what it cannot or will not read, or serve, is
// answered with a status that says why, in the form of the API the path
// belongs to.
TEST_F(HostileRequests, TheFramesOwnRefusalsSayWhyInEachApisForm) {
  const std::string big_header = "X-Big: " + std::string(9000, 'a') + "\r\n";
  std::string many_headers;
  for (int i = 0; i < 150; ++i) many_headers += "X-Many-" + std::to_string(i) + ": v\r\n";
  std::string chunked;
  const std::string megabyte(1 << 20, ' ');
  for (int i = 0; i < 33; ++i) chunked += "100000\r\n" + megabyte + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string too_large_v1 =
      "Request body is 33554433 bytes; the limit is 33554432 (32 MB). Send less text, or split the request.";

  struct Case {
    std::string target, raw;
    Want want;
  };
  const std::vector<Case> cases = {
      {"/api/tags", head("GET /api/" + std::string(40000, 'a') + " HTTP/1.1") + "\r\n",
       {414, R"({"error": "request target too long"})"}},
      {"/v1/models", head("GET /v1/" + std::string(40000, 'a') + " HTTP/1.1") + "\r\n", {414, "Request target too long."}},
      {"/api/tags", head("GET /api/tags HTTP/1.1", big_header) + "\r\n",
       {431, R"({"error": "request headers too large"})"}},
      {"/v1/models", head("GET /v1/models HTTP/1.1", big_header) + "\r\n", {431, "Request headers too large."}},
      {"/api/tags", head("GET /api/tags HTTP/1.1", many_headers) + "\r\n",
       {431, R"({"error": "request headers too large"})"}},
      {"/v1/models", head("GET /v1/models HTTP/1.1", many_headers) + "\r\n", {431, "Request headers too large."}},
      {"/api/chats/import", head("POST /api/chats/import HTTP/1.1", "Content-Length: 33554433\r\n") + "\r\n",
       {413, R"({"error": "request body too large"})"}},
      {"/v1/chat", head("POST /v1/chat HTTP/1.1", "Content-Length: 33554433\r\n") + "\r\n",
       {413, too_large_v1, "request_too_large"}},
      {"/api/chats/import", head("POST /api/chats/import HTTP/1.1", "Content-Length: 99999999999999999999999\r\n") + "\r\n",
       {413, R"({"error": "request body too large"})"}},
      {"/api/chats/import", head("POST /api/chats/import HTTP/1.1", "Content-Length: -5\r\n") + "\r\n{}",
       {400, R"({"error": "invalid Content-Length"})"}},
      {"/v1/chat", head("POST /v1/chat HTTP/1.1", "Content-Length: -5\r\n") + "\r\n{}",
       {400, "Content-Length must not be negative."}},
      {"/v1/chat", head("POST /v1/chat HTTP/1.1", "Content-Length: 1e3\r\n") + "\r\n{}",
       {400, "Content-Length must be a number."}},
      {"/api/chats/import", head("POST /api/chats/import HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "\r\n" + chunked,
       {413, R"({"error": "request body too large"})"}},
      {"/v1/chat", head("POST /v1/chat HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "\r\n" + chunked,
       {413, "", "request_too_large"}},
      {"/api/tags", head("PUT /api/tags HTTP/1.1") + "\r\n", {405, R"({"error": "method not allowed"})"}},
      {"/v1/models", head("PUT /v1/models HTTP/1.1") + "\r\n", {405, "Method not allowed."}},
      {"/v1/models/load", head("DELETE /v1/models/load HTTP/1.1") + "\r\n", {405, "Method not allowed."}},
      {"/api/chats/delete", head("POST /api/chats/delete HTTP/1.1", "Range: bytes=zzz\r\nContent-Length: 2\r\n") + "\r\n{}",
       {416, R"({"error": "unreadable Range header"})"}},
      {"/v1/models", head("GET /v1/models HTTP/1.1", "Range: bytes=zzz\r\n") + "\r\n", {416, "Unreadable Range header."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 120));
    expect_answer(send_raw(port_, c.raw, 15000), c.target, c.want);
  }
  expect_unharmed();
}

// A head trickled in past its deadline, a head or a body that stops
// part-way, are answered (not left hanging) with what went wrong. The rows
// run side by side: each waits out a deadline.
TEST_F(HostileRequests, SlowClientsAreToldWhatWentWrong) {
  struct Case {
    std::string target, raw;
    bool trickled;
    Want want;
  };
  const std::string padding = "X-Slow: " + std::string(200, 's') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"/api/tags", head("GET /api/tags HTTP/1.1") + padding, true,
       {408, R"({"error": "request head took too long"})"}},
      {"/v1/models", head("GET /v1/models HTTP/1.1") + padding, true, {408, "Request head took too long."}},
      {"/api/tags", "GET /api/ta", false, {408, R"({"error": "request head took too long"})"}},
      {"/v1/models", "GET /v1/mod", false, {408, "Request head took too long."}},
      {"/api/chats/import", head("POST /api/chats/import HTTP/1.1", "Content-Length: 100\r\n") + "\r\n{\"memory\": ",
       false, {400, R"({"error": "request body ended early"})"}},
      {"/v1/chat", head("POST /v1/chat HTTP/1.1", "Content-Length: 100\r\n") + "\r\n{\"messages\": ", false,
       {400, "Request body ended earlier than Content-Length said."}},
      {"/v1/chat", head("POST /v1/chat HTTP/1.1", "Transfer-Encoding: chunked\r\n") + "\r\n10\r\n{\"messages\": [", false,
       {400, "Request body ended before its last chunk."}},
  };
  // The deadline holds from the first byte: a request line trickled in
  // slower than that is answered before it is whole.
  const std::string slow_line = "GET /api/tags?" + std::string(60, 'q') + " HTTP/1.1\r\n";
  std::size_t line_sent = 0;
  std::future<HttpAnswer> line_answer =
      std::async(std::launch::async, [&] { return trickle(port_, slow_line + "\r\n", 300ms, &line_sent); });
  std::vector<std::future<HttpAnswer>> answers;
  for (const Case& c : cases)
    answers.push_back(std::async(std::launch::async, [&c] {
      return c.trickled ? trickle(port_, c.raw, 300ms) : send_raw(port_, c.raw, 30000);
    }));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].raw.substr(0, 80));
    expect_answer(answers[i].get(), cases[i].target, cases[i].want);
  }
  expect_answer(line_answer.get(), "/api/tags", {408, R"({"error": "request head took too long"})"});
  EXPECT_LT(line_sent, slow_line.size());
  expect_unharmed();
}

// Text that is not UTF-8, in a body or a path, and bodies nested past the
// bound, whether in arrays or objects.
TEST_F(HostileRequests, BrokenTextAndNestingBombsAreRefused) {
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += R"({"a": )";
    return s + "1" + std::string(100000, '}');
  }();
  // The body's own object is the first level.
  const auto levels = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += R"({"a": )";
    return s + "1" + std::string(static_cast<size_t>(n), '}');
  };
  const std::string deepest = levels(64), just_too_deep = levels(65);
  const Want api_bad_json{400, R"({"error": "request body is not valid JSON"})"};
  const Want api_too_deep{400, R"({"error": "request body is nested too deeply"})"};
  const std::string v1_too_deep = "Body is nested more than 64 levels deep; send a flatter request.";

  struct Case {
    std::string target, body;
    Want want;
  };
  const std::vector<Case> cases = {
      {"/api/load", "{\"model\": \"\xff\xfe.gguf\"}", api_bad_json},
      {"/api/chats/rename", "{\"id\": \"" + chat_id_ + "\", \"title\": \"\xc0\xaf\"}", api_bad_json},
      {"/api/chats/rename", "{\"id\": \"" + chat_id_ + "\", \"title\": \"\\ud800\"}", api_bad_json},
      {"/api/memory/add", "{\"text\": \"\xed\xa0\x80\"}", api_bad_json},
      {"/api/memory/add", "{\"\xff\": 1}", api_bad_json},
      {"/v1/chat", "{\"messages\": [{\"role\": \"user\", \"content\": \"\xff\"}]}", {400, ""}},
      {"/v1/chat/completions", R"({"messages": [{"role": "user", "content": "\udc00"}]})", {400, ""}},
      {"/v1/models/load", "{\"model\": \"tiny\xc3\"}", {400, ""}},
      {"/api/chats/gen", R"({"id": "x", "gen": )" + objects + "}", api_too_deep},
      {"/api/memory/import", R"({"memory": )" + objects + "}", api_too_deep},
      {"/api/chats/import", deepest, {400, R"({"ok": false, "error": "not a valid Quorvel memory file"})"}},
      {"/api/chats/import", just_too_deep, api_too_deep},
      {"/v1/chat", R"({"messages": )" + objects + "}", {400, v1_too_deep}},
      {"/v1/generate", just_too_deep, {400, v1_too_deep}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body.substr(0, 60));
    expect_answer(post(c.target, c.body), c.target, c.want);
  }
  const auto rejects_utf8 = [](const HttpAnswer& a) {
    return json::parse(a.body, nullptr, false)["error"].value("message", "").rfind("Body is not valid JSON: ", 0) == 0;
  };
  EXPECT_TRUE(rejects_utf8(post("/v1/chat", "{\"messages\": [{\"role\": \"user\", \"content\": \"\xff\"}]}")));

  // Bytes that are not UTF-8 in a path or query are answered, and come back
  // as U+FFFD, never as themselves.
  struct PathCase {
    std::string target;
    Want want;
  };
  for (const PathCase& c : std::vector<PathCase>{
           {"/api/\xff\xfe", {404, R"({"error": "not found"})"}},
           {"/v1/\xff\xfe", {404, "", "not_found"}},
           {"/api/chats/gen?id=%FF%2E%2E%2Fconfig", {200, ""}},
       }) {
    SCOPED_TRACE(c.target);
    const HttpAnswer a = request(port_, "GET", c.target, "Authorization: Bearer " + token_ + "\r\n");
    EXPECT_EQ(a.status, c.want.status) << a.body;
    if (!c.want.text.empty()) {
      EXPECT_EQ(a.body, c.want.text);
    }
    EXPECT_EQ(a.body.find('\xff'), std::string::npos);
    if (c.want.status != 404) {
      EXPECT_EQ(json::parse(a.body)["id"], "\xef\xbf\xbd../config");
      EXPECT_EQ(json::parse(a.body)["gen"], json::object());
    }
  }
  expect_unharmed();
}

// A model name reaches only files in the models folder: climbing out, an
// absolute path, backslashes, a NUL, a link to a device, a folder and a file
// that is not a model are each refused, on every route that takes a name.
TEST_F(HostileRequests, ModelNamesReachNothingOutsideTheModelsFolder) {
  const std::string outside = (*home_ / "outside" / "secret.gguf").string();
  const std::string refused = "That isn't a model name: it is empty, longer than 1024 bytes or holds control characters.";
  const auto not_found = [](const std::string& name) {
    return "Couldn't find \u201c" + name + "\u201d. If you moved your models folder, set its new location in Settings \u2192 Models.";
  };
  struct Case {
    std::string name, error;  // the load error; empty for a file that is there but no model
  };
  const std::string nul_name = MODEL + std::string(1, '\0') + "../outside/secret.gguf";
  const std::vector<Case> cases = {
      {"../outside/secret.gguf", not_found("../outside/secret.gguf")},
      {"../outside/secret", not_found("../outside/secret")},
      {outside, not_found(outside)},
      {"sub/../../outside/secret.gguf", not_found("sub/../../outside/secret.gguf")},
      {"linkdir/../outside/secret.gguf", not_found("linkdir/../outside/secret.gguf")},
      {"..\\outside\\secret.gguf", not_found("..\\outside\\secret.gguf")},
      {"sub", not_found("sub")},
      {"sub/..", not_found("sub/..")},
      {"zero.gguf", not_found("zero.gguf")},
      {nul_name, refused},
      {"notes.txt", ""},
      {"fake", ""},
  };
  const std::string load_failed =
      "The model couldn't be loaded. The file may be incomplete or corrupt \u2014 try re-downloading \u2014 or the "
      "context size may be set too high for this model.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 60));
    const std::string name = json(c.name).dump();
    const std::string error = c.error.empty() ? load_failed : c.error;

    if (!c.error.empty()) {
      const HttpAnswer check = post("/api/model_check", R"({"model": )" + name + "}");
      expect_answer(check, "/api/model_check", {404, R"({"ok": false, "error": "model not found"})"});
    }
    const json load = json::parse(post("/api/load", R"({"model": )" + name + "}").body);
    EXPECT_EQ(load["status"], "error");
    EXPECT_EQ(load["error"], error);
    const json role = json::parse(post("/api/roles/load", R"({"role": "hostile", "model": )" + name + "}").body);
    EXPECT_EQ(role["ok"], false);
    EXPECT_EQ(role["error"], error);
    expect_answer(post("/v1/models/load", R"({"model": )" + name + "}"), "/v1", {400, error, "model_error"});
    expect_answer(post("/v1/chat/completions", R"({"messages": [{"role": "user", "content": "hi"}], "model": )" +
                                                   name + "}"),
                  "/v1", {400, error, "model_error"});
  }
  ASSERT_EQ(json::parse(post("/api/load", json{{"model", MODEL}}.dump()).body)["status"], "loaded");
  expect_unharmed();
}

// A chat id names a file in the chats folder only; ids that would name the
// configuration, the memory file or a file elsewhere if they were used as
// paths find no chat on any route, and change nothing.
TEST_F(HostileRequests, ChatIdsReachNothingOutsideTheChatsFolder) {
  const std::vector<std::string> ids = {
      "../config", "../memory", "..\\config", "../../data/config", "/etc/passwd", "..", ".", "./",
      std::string("x\0../config", 11), std::string(200, 'c'), "\u2024\u2024/config", "config.json",
      chat_id_ + "/../../config",
  };
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.substr(0, 60));
    const std::string quoted = json(id).dump();
    const std::string by_id = R"({"id": )" + quoted;
    expect_answer(post("/api/chats/load", by_id + "}"), "/api", {404, R"({"error": "chat not found"})"});
    expect_answer(post("/api/chats/export", by_id + "}"), "/api", {404, R"({"ok": false, "error": "chat not found"})"});
    expect_answer(post("/api/chats/clone", by_id + "}"), "/api", {404, R"({"ok": false, "error": "chat not found"})"});
    expect_answer(post("/api/chats/delete", by_id + "}"), "/api", {404, R"({"status": "not found"})"});
    expect_answer(post("/api/chats/rename", by_id + R"(, "title": "Taken"})"), "/api", {400, R"({"status": "error"})"});
    expect_answer(post("/api/chats/pin", by_id + R"(, "pinned": true})"), "/api", {404, R"({"ok": false})"});
    expect_answer(post("/api/chats/move", by_id + R"(, "delta": -1})"), "/api", {404, R"({"ok": false})"});
    const HttpAnswer gen = post("/api/chats/gen", by_id + R"(, "gen": {"temperature": 1.5}})");
    EXPECT_EQ(gen.status, 404) << gen.body;
    EXPECT_EQ(json::parse(gen.body)["gen"], json::object());
    expect_answer(post("/api/memory/delete", by_id + "}"), "/api", {404, R"({"ok": false})"});
    expect_answer(post("/api/memory/update", by_id + R"(, "text": "taken"})"), "/api", {404, R"({"ok": false})"});
  }
  expect_unharmed();
}

// Numbers past every range, and values of the wrong JSON type, are refused
// with the field named, or taken as the route documents; the values the
// public API passes through unchecked still give an answer.
TEST_F(HostileRequests, HugeNumbersAndWrongTypesGetClearAnswers) {
  const std::string hi = R"("messages": [{"role": "user", "content": "hi"}], "model": "tiny-dense.gguf")";
  struct Case {
    std::string target, body;
    Want want;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", "{" + hi + R"(, "max_tokens": 0})", {400, "'max_tokens' must be greater than zero."}},
      {"/v1/chat/completions", "{" + hi + R"(, "max_tokens": -9223372036854775809})",
       {400, "'max_tokens' must be greater than zero."}},
      {"/v1/chat/completions", "{" + hi + R"(, "max_tokens": "lots"})", {400, "'max_tokens' must be a whole number."}},
      {"/v1/chat/completions", "{" + hi + R"(, "max_tokens": 1e999})", {400, ""}},
      {"/v1/chat/completions", "{" + hi + R"(, "temperature": "hot"})", {400, "'temperature' must be a number."}},
      {"/v1/chat/completions", "{" + hi + R"(, "top_k": []})", {400, "'top_k' must be a number."}},
      {"/v1/chat/completions", "{" + hi + R"(, "top_p": {}})", {400, "'top_p' must be a number."}},
      {"/v1/chat/completions", "{" + hi + R"(, "reasoning": 7})",
       {400, "Unknown reasoning mode '7'. Known: off, hidden, shown."}},
      {"/v1/chat/completions", R"({"messages": {"role": "user"}})",
       {400, "'messages' must be a non-empty array of {role, content} objects."}},
      {"/v1/chat/completions", R"({"messages": [{"role": "user", "content": 7}]})",
       {400, "messages[0].content must be a string."}},
      {"/v1/generate", R"({"prompt": 18446744073709551616})", {400, "'prompt' is required and must be a non-empty string."}},
      {"/v1/models/load", R"({"model": null})", {400, "'model' is required."}},
      {"/api/context", R"({"n_ctx": -9223372036854775808})", {200, R"({"ok": false, "error": "size too small"})"}},
      {"/api/context", R"({"n_ctx": 1e300})", {200, R"({"ok": false, "error": "invalid size"})"}},
      {"/api/context", R"({"n_ctx": 18446744073709551615})", {200, R"({"ok": false, "error": "invalid size"})"}},
      {"/api/context", R"({"n_ctx": [8192]})", {200, R"({"ok": false, "error": "invalid size"})"}},
      {"/api/gpu_layers", R"({"n_gpu_layers": 1e300})", {200, R"({"ok": false, "error": "invalid value"})"}},
      {"/api/gpu_layers", R"({"n_gpu_layers": "all"})", {200, R"({"ok": false, "error": "invalid value"})"}},
      {"/api/chats/move", R"({"id": ")" + chat_id_ + R"(", "delta": 1e308})", {404, R"({"ok": false})"}},
      {"/api/chats/move", R"({"id": ")" + chat_id_ + R"(", "delta": -9223372036854775808})", {404, R"({"ok": false})"}},
      {"/api/chats/load", R"({"id": 123456789012345678901234567890})", {404, R"({"error": "chat not found"})"}},
      {"/api/chats/delete", R"({"id": ["x"]})", {404, R"({"status": "not found"})"}},
      {"/api/chats/rename", R"({"id": ")" + chat_id_ + R"(", "title": 12})", {400, R"({"status": "error"})"}},
      {"/api/memory/update", R"({"id": 1e308, "text": "x"})", {404, R"({"ok": false})"}},
      {"/api/memory/import", R"({"memory": 5})", {400, R"({"ok": false, "error": "not a valid Quorvel memory file"})"}},
      {"/api/chats/import", R"({"memory": {"messages": "hi"}})",
       {400, R"({"ok": false, "error": "not a valid Quorvel memory file"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    expect_answer(post(c.target, c.body), c.target, c.want);
  }

  // Sampling values far out of their ranges reach the model as sent and
  // still give an answer.
  for (const char* values :
       {R"("temperature": -1e300, "top_p": -1, "top_k": -5, "repeat_penalty": 0)",
        R"("temperature": 1e300, "top_p": 1e300, "top_k": 1e12, "repeat_penalty": 1e300)",
        R"("temperature": 1e-300, "top_p": 0, "top_k": 0, "repeat_penalty": -1e300)"}) {
    SCOPED_TRACE(values);
    const HttpAnswer a = post("/v1/chat/completions", "{" + hi + R"(, "max_tokens": 4, )" + std::string(values) + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("object", ""), "chat.completion") << a.body;
  }
  expect_unharmed();
}

// Role names a client makes up fill the engine's slots at most: the
// known roles and the public API's own role still find one. Runs last, as
// it leaves the slots full.
TEST_F(HostileRequests, MadeUpRolesCannotCrowdOutTheEnginesOwn) {
  int refused = 0;
  for (int i = 0; i < 40; ++i) {
    const HttpAnswer a = post("/api/reset", json{{"role", "made-up-" + std::to_string(i)}}.dump());
    if (a.status == 400) {
      ++refused;
      EXPECT_EQ(a.body, R"({"error": "The engine already keeps 32 roles, its most; use one of them."})");
    }
  }
  EXPECT_GT(refused, 0);
  for (const char* role : {"coder", "research", "assistant"}) {
    SCOPED_TRACE(role);
    const json load = json::parse(post("/api/roles/load", json{{"role", role}, {"model", MODEL}}.dump()).body);
    EXPECT_EQ(load["ok"], true) << load.dump();
  }
  const HttpAnswer api = post("/v1/chat/completions", R"({"messages": [{"role": "user", "content": "hi"}], )"
                                                      R"("model": "tiny-dense.gguf", "max_tokens": 2})");
  EXPECT_EQ(api.status, 200) << api.body;
  expect_unharmed();
}

}  // namespace
}  // namespace quorvel::test
