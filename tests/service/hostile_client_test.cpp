// A hostile client on this machine against the real executable: what it
// sends must never stop the service, grow what it keeps, or reach the
// window's API from a web page. After every case the service still answers
// /api/ping.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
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

// 200 KB of nested brackets.
const std::string DEEP = std::string(100000, '[') + std::string(100000, ']');

// A data folder whose models folder holds the tiny model and an empty
// subfolder.
void prepare_home(const TempDir& home) {
  fs::create_directories(home / "models" / "sub");
  fs::create_directories(home / "data");
  fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / MODEL, home / "models" / MODEL);
  write_text(home / "data" / "config.json", json{{"models_dir", (home / "models").string()}}.dump(2));
}

// A connection that stays open until it is closed here.
class OpenConnection {
 public:
  explicit OpenConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~OpenConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

  bool send(const std::string& data) {
    return fd_ >= 0 && ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // True once the service has closed its end, with or without an answer
  // (waits up to `wait` for more).
  bool closed_by_service(std::chrono::milliseconds wait) {
    if (fd_ < 0) return true;
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }

 private:
  int fd_ = -1;
};

class HostileClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    prepare_home(*home_);
    port_ = free_port();
    service_ = new ServiceProcess(QUORVEL_EXE, {"--server"}, service_env(*home_, port_));
    ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
    token_ = json::parse(read_text(*home_ / "data" / "config.json")).value("api_token", "");
  }
  static void TearDownTestSuite() {
    delete service_;
    delete home_;
  }

  static HttpAnswer post(const std::string& target, const std::string& body, const std::string& headers = "") {
    const bool v1 = target.rfind("/v1", 0) == 0;
    return request(port_, "POST", target, (v1 ? "Authorization: Bearer " + token_ + "\r\n" : "") + headers, body);
  }
  static bool alive() { return service_->wait_exit(0ms) == std::nullopt && request(port_, "GET", "/api/ping").status == 200; }

  static inline TempDir* home_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
  static inline int port_ = 0;
  static inline std::string token_;
};

// The JSON library copies and prints nested values recursively: a body
// nested deep enough ran the service out of stack.
TEST_F(HostileClient, DeepNestingIsRefusedInEachApisOwnForm) {
  struct Case {
    std::string target, body;
  };
  for (const Case& c : std::vector<Case>{
           {"/api/chats/gen", R"({"id": "x", "gen": )" + DEEP + "}"},
           {"/api/chats/import", R"({"memory": {"messages": )" + DEEP + "}}"},
           {"/api/context", R"({"n_ctx": )" + DEEP + "}"},
           {"/api/moe_placement", R"({"cpu_moe": )" + DEEP + "}"},
           {"/api/gpu_layers", R"({"n_gpu_layers": )" + DEEP + "}"},
           {"/v1/chat", R"({"messages": )" + DEEP + "}"},
           {"/v1/completions", R"({"prompt": )" + DEEP + "}"},
           {"/v1/chat/completions", R"({"messages": )" + DEEP + "}"},
       }) {
    SCOPED_TRACE(c.target);
    const HttpAnswer a = post(c.target, c.body);
    EXPECT_EQ(a.status, 400);
    const json body = json::parse(a.body, nullptr, false);
    if (c.target.rfind("/v1", 0) == 0) {
      EXPECT_EQ(body["error"]["type"], "invalid_request_error") << a.body;
      EXPECT_EQ(body["error"]["message"], "Body is nested more than 64 levels deep; send a flatter request.");
    } else {
      EXPECT_EQ(a.body, R"({"error": "request body is nested too deeply"})");
    }
    ASSERT_TRUE(alive()) << service_->output().substr(0, 2000);
  }
}

// A name is read by the file system only up to a NUL, so a name with a
// megabyte after one opened the real model while every cache and log line
// kept the whole name; long role names and chat ids were kept as given.
TEST_F(HostileClient, NulAndLongNamesAreRefusedAndNothingGrows) {
  const std::string nul_name = std::string(MODEL) + std::string(1, '\0') + std::string(1 << 20, 'x');
  const std::string long_name(1 << 20, 'r');
  const fs::path compat = *home_ / "data" / "model-compat.json";
  for (int i = 0; i < 5; ++i) {
    const HttpAnswer check = post("/api/model_check", json{{"model", nul_name}}.dump());
    EXPECT_EQ(check.status, 404);
    EXPECT_EQ(check.body, R"({"ok": false, "error": "model not found"})");
  }
  EXPECT_LT(fs::exists(compat) ? fs::file_size(compat) : 0, 4096u);

  const std::string refused = "That isn't a model name: it is empty, longer than 1024 bytes or holds control characters.";
  const json load = json::parse(post("/api/load", json{{"model", nul_name}}.dump()).body);
  EXPECT_EQ(load["status"], "error");
  EXPECT_EQ(load["error"], refused);

  const json role_load = json::parse(post("/api/roles/load", json{{"role", long_name}, {"model", MODEL}}.dump()).body);
  EXPECT_EQ(role_load["ok"], false);
  EXPECT_EQ(role_load["error"], "A role name is at most 64 bytes long, without control characters.");
  const HttpAnswer reset = post("/api/reset", json{{"role", long_name}}.dump());
  EXPECT_EQ(reset.status, 400);
  EXPECT_EQ(reset.body, R"({"error": "A role name is at most 64 bytes long, without control characters."})");
  const json v1_load = json::parse(post("/v1/models/load", json{{"role", long_name}, {"model", MODEL}}.dump()).body);
  EXPECT_EQ(v1_load["error"]["param"], "role");
  const json v1_bad_model = json::parse(post("/v1/models/load", json{{"model", nul_name}}.dump()).body);
  EXPECT_EQ(v1_bad_model["error"]["message"], refused);

  EXPECT_EQ(post("/api/chats/load", json{{"id", std::string(1 << 20, 'c')}}.dump()).status, 404);
  EXPECT_EQ(service_->output().find("xxxxxxxxxxxxxxxx"), std::string::npos) << "no refused name reaches the log";
  EXPECT_TRUE(alive());
}

// Probe results were kept under the name as typed, so the listing, which
// names each file by its place in the folder, never showed them.
TEST_F(HostileClient, ProbeResultsAreKeptUnderTheFilesPlace) {
  const HttpAnswer check = post("/api/model_check", json{{"model", "sub/../" + MODEL}}.dump());
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(json::parse(check.body)["status"], "ok");
  const json tags = json::parse(request(port_, "GET", "/api/tags").body);
  ASSERT_EQ(tags["models"].size(), 1u) << tags.dump();
  EXPECT_EQ(tags["models"][0]["name"], MODEL);
  EXPECT_EQ(tags["models"][0]["compat"], "ok");
}

// A page of any other local web server posts to the window's API as a
// "simple" request (text/plain, no preflight); only the service's own
// origin, or none, may.
TEST_F(HostileClient, OnlyTheServicesOwnOriginReachesTheInternalApi) {
  const std::string own = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"", 404},
           {"Origin: http://" + own + "\r\n", 404},
           {"Origin: http://localhost:" + std::to_string(port_) + "\r\n", 404},
           {"Origin: http://127.0.0.1:8080\r\n", 403},
           {"Origin: http://localhost:5173\r\n", 403},
           {"Origin: https://" + own + "\r\n", 403},
           {"Origin: null\r\n", 403},
           {"Host: " + own + "\r\nHost: evil.example\r\n", 400},
       }) {
    SCOPED_TRACE(c.headers);
    // 404: the chat does not exist, so the request got through.
    const HttpAnswer a = post("/api/chats/delete", R"({"id": "0123"})", "Content-Type: text/plain\r\n" + c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  const HttpAnswer v1 = request(port_, "GET", "/v1/health", "Host: " + own + "\r\nHost: evil.example\r\n");
  EXPECT_EQ(v1.status, 400);
  EXPECT_EQ(json::parse(v1.body)["error"]["type"], "invalid_request_error") << v1.body;
  EXPECT_TRUE(alive());
}

TEST_F(HostileClient, ImportedChatsAreFlatListsOfMessages) {
  const std::string nested = std::string(60, '[') + std::string(60, ']');
  for (const std::string& messages :
       {"[" + nested + "]", std::string(R"([{"role": "user", "content": [{"text": "hi"}]}])"),
        R"([{"role": "user", "content": "hi", "extra": )" + nested + "}]"}) {
    const HttpAnswer a = post("/api/chats/import", R"({"memory": {"messages": )" + messages + "}}");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, R"({"ok": false, "error": "not a valid Quorvel memory file"})");
  }
  EXPECT_TRUE(fs::is_empty(*home_ / "data" / "chats"));
  const HttpAnswer ok = post("/api/chats/import", R"({"memory": {"messages": [{"role": "user", "content": "hi"}]}})");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(HostileClient, SmallerFaults) {
  // A number past a double's range is a fault of the request, not of the service.
  const HttpAnswer huge = post("/v1/chat/completions", R"({"messages": [{"role": "user", "content": "hi"}], )"
                                                       R"("model": "tiny-dense.gguf", "max_tokens": 1e999})");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(json::parse(huge.body)["error"]["type"], "invalid_request_error") << huge.body;

  // A chunked body is read, not taken for an empty one.
  const std::string body = json{{"model", MODEL}, {"max_tokens", 2},
                                {"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})}}.dump();
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 16) {
    const std::string part = body.substr(at, 16);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  const HttpAnswer read = send_raw(port_, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Authorization: Bearer " + token_ + "\r\nTransfer-Encoding: chunked\r\n"
                                          "Connection: close\r\n\r\n" + chunked + "0\r\n\r\n", 60000);
  EXPECT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json::parse(read.body, nullptr, false).value("object", ""), "chat.completion") << read.body;

  // A request line too long to read is answered, in each API's form.
  const HttpAnswer long_line = request(port_, "GET", "/api/" + std::string(100 * 1024, 'a'));
  EXPECT_EQ(long_line.status, 414);
  EXPECT_EQ(long_line.body, R"({"error": "request target too long"})");
  const HttpAnswer long_v1 = request(port_, "GET", "/v1/" + std::string(100 * 1024, 'a'));
  EXPECT_EQ(long_v1.status, 414);
  EXPECT_EQ(json::parse(long_v1.body)["error"]["message"], "Request target too long.") << long_v1.body;
  EXPECT_TRUE(alive());
}

// Connections that never finish their head are closed at the deadline, and
// when the service is full the oldest of them makes room, so a new request
// is still answered.
TEST_F(HostileClient, IdleConnectionsNeitherFillTheServiceNorStayForever) {
  std::vector<std::unique_ptr<OpenConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<OpenConnection>(port_));
    idle.back()->send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  EXPECT_TRUE(alive()) << "answered at once while 300 connections wait";
  idle.clear();
  // A head trickling in a header at a time: closed at the deadline, long
  // before it would be whole.
  auto slow = std::make_unique<OpenConnection>(port_);
  ASSERT_TRUE(slow->send("GET /api/ping HTTP/1.1\r\n"));
  bool closed = false;
  for (int i = 0; i < 60 && !closed; ++i) {
    slow->send("X-Slow: " + std::to_string(i) + "\r\n");
    closed = slow->closed_by_service(500ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(alive());
}

TEST(HostileClientStart, TemporaryFilesOfUnfinishedWritesAreRemoved) {
  TempDir home;
  prepare_home(home);
  fs::create_directories(home / "data" / "chats");
  const auto stale = [](const fs::path& p) {
    write_text(p, "a whole copy of the data");
    fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
  };
  stale(home / "data" / ".config.json.Ab12Cd.tmp");
  stale(home / "data" / ".model-compat.json.zzzzzz.tmp");
  stale(home / "data" / "chats" / ".0123abcd.json.x1y2z3.tmp");
  const int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  EXPECT_FALSE(fs::exists(home / "data" / ".config.json.Ab12Cd.tmp"));
  EXPECT_FALSE(fs::exists(home / "data" / ".model-compat.json.zzzzzz.tmp"));
  EXPECT_FALSE(fs::exists(home / "data" / "chats" / ".0123abcd.json.x1y2z3.tmp"));
  EXPECT_NE(service.output().find("[Quorvel] Removed 3 temporary file(s) of unfinished writes."), std::string::npos)
      << service.output();
}

// Each connection has a thread; when the process may map no more, a
// thread cannot start, and that must close the one connection, not end the
// service. Root ignores a process-count limit, so the address space is
// limited instead: to what the idle service maps plus 400 MB, room for
// fewer threads than connections whatever the stack size (8 MB by default,
// 2 MB without a stack limit).
TEST(HostileClientLimits, ThreadsThatCannotStartCloseTheirConnectionOnly) {
  TempDir home;
  prepare_home(home);
  const int port = free_port();
  std::uint64_t idle_map = 0;
  {
    ServiceProcess probe(QUORVEL_EXE, {"--server"}, service_env(home, port));
    ASSERT_TRUE(probe.wait_ready(port)) << probe.output();
    const std::string status = read_text("/proc/" + std::to_string(probe.pid()) + "/status");
    const size_t at = status.find("VmSize:");
    ASSERT_NE(at, std::string::npos);
    idle_map = std::stoull(status.substr(at + 7)) * 1024;
  }
  const std::uint64_t limit = idle_map + 400ull * 1024 * 1024;
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port), limit);
  ASSERT_TRUE(service.wait_ready(port)) << service.output();

  std::vector<std::unique_ptr<OpenConnection>> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(std::make_unique<OpenConnection>(port));
    idle.back()->send("GET /api/ping HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(service.wait_exit(0ms), std::nullopt) << service.output();
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    answered = request(port, "GET", "/api/ping").status == 200;
    if (!answered) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(answered) << service.output();
  EXPECT_NE(service.output().find("[HTTP] Could not start a thread for a connection"), std::string::npos)
      << "the limit was reached\n" << service.output();
  idle.clear();
  EXPECT_EQ(service.wait_exit(0ms), std::nullopt);
  EXPECT_EQ(service.interrupt(), 0);
}

}  // namespace
}  // namespace quorvel::test
