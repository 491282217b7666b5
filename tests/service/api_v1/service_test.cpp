// The public API in the real executable: the token made at start-up, the
// banner lines about it, and a streamed chat completion with that token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A data folder whose configuration points at a models folder holding the
// tiny model.
void prepare_home(const TempDir& home, const json& settings = json::object()) {
  // The folders are made first because copy_file and write_text need their parent folders to
  // exist.
  fs::create_directories(home / "models");
  fs::create_directories(home / "data");
  fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / "tiny-dense.gguf", home / "models" / "tiny.gguf");
  // The caller's settings are copied and models_dir is set on top of them, so any models_dir a
  // caller passes is overwritten.
  json config = settings;
  config["models_dir"] = (home / "models").string();
  write_text(home / "data" / "config.json", config.dump(2));
}

// Reads the file from disk on every call, so it sees what the running service wrote, not what
// prepare_home wrote.
json config_of(const TempDir& home) { return json::parse(read_text(home / "data" / "config.json")); }

TEST(PublicApiService, MakesItsTokenAtStartAndShowsItMasked) {
  TempDir home;
  prepare_home(home);
  const int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();

  // value() gives an empty string when the key is absent, so a missing token fails the size check
  // instead of throwing.
  const std::string token = config_of(home).value("api_token", "");
  ASSERT_EQ(token.size(), 47u) << "made at start, before any request";
  const std::string out = service.output();
  const std::string where = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(out.find("[Quorvel Inference] Public API: " + where + "/v1 (auth on)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Quorvel Inference] API token: " + token.substr(0, 8) +
                     "\u2026redacted\u2026 (full key in Settings \u2192 Local API)\n"),
            std::string::npos)
      << out;
  // Only the first eight characters may be printed; the full token anywhere in the output fails
  // this check.
  EXPECT_EQ(out.find(token), std::string::npos) << "the whole token never reaches the console";

  // A request without an Authorization header must be refused while auth is on.
  EXPECT_EQ(request(port, "GET", "/v1/models").status, 401);
  const json ask = {{"model", "tiny.gguf"},
                    {"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})},
                    {"max_tokens", 3},
                    {"stream", true}};
  HttpAnswer a = request(port, "POST", "/v1/chat/completions", "Authorization: Bearer " + token + "\r\n", ask.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "text/event-stream; charset=utf-8");
  // Only the start of the first event is matched; the rest of the id is not checked.
  EXPECT_NE(a.body.find("data: {\"id\": \"chatcmpl-"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("data: [DONE]\n\n"), std::string::npos) << a.body;
  // The config is read again only after the process has exited, so the check sees what the service
  // left on disk.
  EXPECT_EQ(service.interrupt(), 0);
  EXPECT_EQ(config_of(home).value("api_token", ""), token) << "kept across the run";
}

TEST(PublicApiService, KeepsAStoredTokenAndSaysWhenTheCheckIsOff) {
  TempDir home;
  const std::string token = "qvl-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  // The stored token is wrapped in spaces. The banner check below expects its first eight
  // characters with no leading space, and auth is switched off.
  prepare_home(home, {{"api_token", " " + token + " "}, {"api_auth_required", false}});
  const int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  EXPECT_NE(service.output().find("/v1 (auth OFF)\n"), std::string::npos) << service.output();
  EXPECT_NE(service.output().find("API token: qvl-AAAA\u2026redacted\u2026"), std::string::npos) << service.output();
  // With api_auth_required false, /v1/models answers 200 without any token.
  EXPECT_EQ(request(port, "GET", "/v1/models").status, 200);
  EXPECT_EQ(service.interrupt(), 0);
}

}  // namespace
}  // namespace quorvel::test
