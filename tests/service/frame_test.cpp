// The engine service's frame through the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using json = nlohmann::ordered_json;

// Every test of this fixture shares one service. It is started once, before the first test, and
// torn down after the last, so any test may see log lines left by earlier ones.
class ServiceFrame : public ::testing::Test {
 protected:
  // The static members are raw pointers because they are made and destroyed in the suite-wide
  // hooks, not per test. If wait_ready fails, the ASSERT returns from this hook early, with the
  // service output as its message.
  static void SetUpTestSuite() {
    home_ = new TempDir();
    port_ = free_port();
    service_ = new ServiceProcess(QUORVEL_EXE, {"--server"}, service_env(*home_, port_));
    ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation: the service was started on the folder, so it goes
    // first.
    delete service_;
    delete home_;
  }
  static inline TempDir* home_ = nullptr;
  static inline ServiceProcess* service_ = nullptr;
  static inline int port_ = 0;
};

// Each case gives a method, target, headers and body and expects a status. When wire is set, the
// body must also match it byte for byte.
TEST_F(ServiceFrame, AnswersByTheRouteTable) {
  struct Case {
    std::string method, target, headers, body;
    int status;
    std::string wire;  // exact body, when not empty
  };
  const std::string ping = R"({"quorvel": true, "version": "0.9.2"})";
  const std::string not_found = R"({"error": "not found"})";
  const std::string forbidden = R"({"error": "forbidden"})";
  // The table pins down how routes match. A query string or a trailing slash does not match
  // /api/ping, and a wrong method gives 404, except PUT, which gives 405. A Host or Origin naming
  // a foreign host is refused with 403, and so is an Origin on another localhost port, while Host
  // localhost:1 still passes. "/" answers 200 with a JSON error, and for /index.html only the
  // status and headers are checked.
  const std::vector<Case> cases = {
      {"GET", "/api/ping", "", "", 200, ping},
      {"GET", "/api/ping", "Host: localhost:1\r\n", "", 200, ping},
      {"GET", "/api/ping", "Origin: http://localhost:" + std::to_string(port_) + "\r\n", "", 200, ping},
      {"GET", "/api/ping", "Origin: http://localhost:5173\r\n", "", 403, forbidden},
      {"GET", "/api/ping?x=1", "", "", 404, not_found},
      {"GET", "/api/ping/", "", "", 404, not_found},
      {"POST", "/api/ping", "", "", 404, not_found},
      {"POST", "/api/nothing-here", "", R"({"a": 1})", 404, not_found},
      {"GET", "/v1beta", "", "", 404, not_found},
      {"GET", "/api/ping", "Host: evil.example\r\n", "", 403, forbidden},
      {"GET", "/api/ping", "Host: evil.example:11434\r\n", "", 403, forbidden},
      {"GET", "/api/ping", "Origin: http://evil.example\r\n", "", 403, forbidden},
      {"OPTIONS", "/api/settings", "Origin: http://evil.example\r\n", "", 403, forbidden},
      {"PUT", "/api/ping", "", "", 405, R"({"error": "method not allowed"})"},
      {"GET", "/", "", "", 200, R"({"quorvel": true, "version": "0.9.2", "error": "ui/index.html not found"})"},
      {"GET", "/index.html", "", "", 200, ""},
  };
  for (const Case& c : cases) {
    // All cases share one test, so each failure is tagged with the case that caused it.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers);
    HttpAnswer a = request(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status);
    // Every answer, 403 and 404 included, must be JSON, and its content-length must equal the
    // number of body bytes actually received.
    EXPECT_EQ(a.headers["content-type"], "application/json");
    EXPECT_EQ(a.headers["content-length"], std::to_string(a.body.size()));
    if (!c.wire.empty()) {
      EXPECT_EQ(a.body, c.wire);
    }
  }
}

// An OPTIONS request without an Origin on an internal route gets 204 and nothing else.
TEST_F(ServiceFrame, OptionsOutsideThePublicApiIsBareNoContent) {
  HttpAnswer a = request(port_, "OPTIONS", "/api/settings");
  EXPECT_EQ(a.status, 204);
  EXPECT_EQ(a.body, "");
  // rfind with position 0 is a starts-with test, so no header of the access-control- family may
  // appear at all.
  for (auto& [name, value] : a.headers) EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos) << name;
}

TEST_F(ServiceFrame, LogsOneLinePerRequest) {
  // The query string keeps this from matching the route, so the logged line must show the full
  // target and a 404.
  request(port_, "GET", "/api/ping?logged=1");
  EXPECT_NE(service_->output().find("[HTTP] \"GET /api/ping?logged=1 HTTP/1.1\" 404 -"), std::string::npos)
      << service_->output();
}

TEST(ServiceStart, PrintsBannerServesAndShutsDownOnInterrupt) {
  TempDir home;
  int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  // The service is interrupted before its output is read, so the shutdown line is already there
  // and the exit code can be checked.
  EXPECT_EQ(service.interrupt(), 0);
  const std::string out = service.output();
  const std::string where = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& line : std::vector<std::string>{"[Quorvel Inference] v0.9.2 \u2014 CPU edition",
                                  "[Quorvel Inference] Listening on " + where,
                                  "[Quorvel Inference] Data directory: " + (home / "data").string(),
                                  std::string("[Quorvel] Backend Engine is Live."),
                                  std::string("[Quorvel] Shutting down server...")})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos);
  // The chats folder exists after start even though no chat was ever written.
  EXPECT_TRUE(std::filesystem::is_directory(home / "data" / "chats"));
}

TEST(ServiceStart, SecondServiceOnATakenPortExitsWithTwo) {
  TempDir home;
  int port = free_port();
  ServiceProcess first(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(first.wait_ready(port)) << first.output();
  // Both processes share one home folder, so only the port clash makes the second one fail: it
  // must exit with 2 and name the port twice.
  ServiceProcess second(QUORVEL_EXE, {"--server"}, service_env(home, port));
  EXPECT_EQ(second.wait_exit(), 2);
  const std::string p = std::to_string(port);
  EXPECT_NE(second.output().find("[Quorvel] Could not bind port " + p + ": "), std::string::npos) << second.output();
  EXPECT_NE(second.output().find("[Quorvel] Port " + p + " is in use \u2014 most likely Ollama is running."),
            std::string::npos)
      << second.output();
  EXPECT_EQ(request(port, "GET", "/api/ping").status, 200) << "the first service is unharmed";
}

TEST(ServiceStart, UnreadableConfigIsSetAsideAndTheServiceStarts) {
  TempDir home;
  std::filesystem::create_directories(home / "data");
  // Truncated JSON makes config.json unparsable, though it can still be read as text.
  write_text(home / "data" / "config.json", "{\"context_size\": ");
  int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  const std::string out = service.output();
  EXPECT_NE(out.find("[Quorvel] config.json could not be read ("), std::string::npos) << out;
  EXPECT_NE(out.find("[Quorvel] The unreadable file has been KEPT as config.corrupt-"), std::string::npos) << out;
  // Exactly one set-aside copy may exist, and it must hold the broken text unchanged.
  int kept = 0;
  for (auto& entry : std::filesystem::directory_iterator(home / "data")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("config.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(read_text(entry.path()), "{\"context_size\": ") << "the unreadable file is kept as it was";
    }
  }
  EXPECT_EQ(kept, 1);
}

// config.json is there but cannot be read (a folder in its place: a fault
// that holds whoever runs the tests). The start waits a little, then gives
// up with the reason, touching nothing: no set-aside, no new token.
TEST(ServiceStart, SettingsThatCannotBeReadAtStartStopTheStartAndAreLeftAlone) {
  TempDir home;
  // A folder named config.json, with a file inside, makes reading fail with "Is a directory" no
  // matter who runs the test.
  std::filesystem::create_directories(home / "data" / "config.json");
  write_text(home / "data" / "config.json" / "inside", "x");
  int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  // The start must give up with exit code 1 within 20 seconds rather than wait forever.
  EXPECT_EQ(service.wait_exit(std::chrono::seconds(20)), 1);
  EXPECT_NE(service.output().find("config.json could not be read (Is a directory); it is left as it is."),
            std::string::npos)
      << service.output();
  std::vector<std::string> entries;
  for (auto& entry : std::filesystem::directory_iterator(home / "data"))
    entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // Only chats and the folder itself are left: no set-aside copy and no config written in its
  // place.
  EXPECT_EQ(entries, (std::vector<std::string>{"chats", "config.json"}));
  EXPECT_EQ(read_text(home / "data" / "config.json" / "inside"), "x");
}

// The same fault while the service runs fails each request that needs the
// settings with the reason, and costs neither the settings nor the token.
TEST(ServiceStart, SettingsThatCannotBeReadLaterFailThatRequestAndCostNoToken) {
  TempDir home;
  const std::filesystem::path config = home / "data" / "config.json";
  const std::string token = "qvl-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
  const std::string stored = json({{"context_size", 4096}, {"api_token", token}}).dump(2);
  std::filesystem::create_directories(home / "data");
  write_text(config, stored);
  int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  ASSERT_EQ(request(port, "GET", "/v1/models", bearer).status, 200);

  // The real file is moved out of the data folder and a folder takes its place, so the fault
  // appears while the service runs.
  std::filesystem::rename(config, home / "config.json.away");
  std::filesystem::create_directory(config);
  HttpAnswer settings = request(port, "GET", "/api/gpu");
  // An internal route answers 503 with an exact message, while the public API below answers 500
  // with the reason inside its body.
  EXPECT_EQ(settings.status, 503);
  EXPECT_EQ(settings.body, R"({"error": "config.json could not be read (Is a directory). Nothing was changed; )"
                           R"(try again in a moment."})");
  HttpAnswer api = request(port, "GET", "/v1/models", bearer);
  EXPECT_EQ(api.status, 500);
  EXPECT_NE(api.body.find("config.json could not be read (Is a directory)"), std::string::npos) << api.body;

  std::filesystem::remove(config);
  std::filesystem::rename(home / "config.json.away", config);
  EXPECT_EQ(request(port, "GET", "/v1/models", bearer).status, 200) << "the same token still opens the API";
  EXPECT_EQ(request(port, "GET", "/api/gpu").status, 200);
  // The file is byte for byte what was written, so the failed requests rewrote nothing.
  EXPECT_EQ(read_text(config), stored);
  int set_aside = 0;
  for (auto& entry : std::filesystem::directory_iterator(home / "data"))
    if (entry.path().filename().string().rfind("config.corrupt-", 0) == 0) ++set_aside;
  EXPECT_EQ(set_aside, 0);
}

TEST(ServiceStart, NetworkBindAddressIsWarnedAbout) {
  TempDir home;
  int port = free_port();
  auto env = service_env(home, port);
  env["QUORVEL_HOST"] = " 127.0.0.2 ";
  ServiceProcess service(QUORVEL_EXE, {"--server"}, env);
  // Polls for the live line up to 200 times at 50 ms, about 10 s, then interrupts whether or not
  // the line came.
  for (int i = 0; i < 200 && service.output().find("Backend Engine is Live") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(service.interrupt(), 0);
  EXPECT_NE(service.output().find("[Quorvel] WARNING: bound to 127.0.0.2 \u2014 this server is reachable from the "
                                  "network. Keep the API token enabled."),
            std::string::npos)
      << service.output();
}

}  // namespace
}  // namespace quorvel::test
