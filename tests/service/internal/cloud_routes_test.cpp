// The cloud routes through the real executable: the provider list, the
// switch, the provider and model choices, and keys that go in and never
// come back out (nor reach the file or the console in the clear).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_probe.h"
#include "support/json_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

using json = nlohmann::ordered_json;

TEST(CloudRoutes, ChoicesAreStoredAndKeysNeverComeBack) {
  TempDir home;
  const int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  const JsonClient api(port);

  json listing = api.get("/api/cloud_providers").body;
  ASSERT_EQ(listing["providers"].size(), 3u) << listing;
  EXPECT_EQ(listing["providers"][0]["id"], "openrouter");
  for (const json& p : listing["providers"]) {
    EXPECT_EQ(p["has_key"], false);
    for (const char* field : {"name", "note", "signup"}) EXPECT_TRUE(p[field].is_string()) << p;
  }
  EXPECT_EQ(listing["cloud_enabled"], false);

  const std::string secret = "sk-cloud-route-secret-0123456789";
  struct Step {
    const char* target;
    json body;
    int status;
    json answer;
  };
  const std::vector<Step> steps{
      {"/api/cloud_enabled", {{"enabled", true}}, 200, {{"ok", true}, {"enabled", true}}},
      {"/api/cloud_provider", {{"provider", "  openai "}}, 200, {{"ok", true}, {"selected", "openai"}}},
      {"/api/cloud_provider", {{"provider", "nowhere"}}, 400, {{"ok", false}, {"selected", "openai"}}},
      {"/api/cloud_model", {{"model", " gpt-4o-mini "}}, 200, {{"ok", true}, {"model", "gpt-4o-mini"}}},
      {"/api/cloud_key", {{"provider", "openai"}, {"key", secret}}, 200, {{"ok", true}, {"set", true}}},
      {"/api/cloud_key", {{"provider", "cerebras"}, {"key", "  "}}, 200, {{"ok", true}, {"set", false}}},
      {"/api/cloud_key", {{"provider", "nowhere"}, {"key", "k"}}, 400, {{"ok", false}}},
  };
  for (const Step& s : steps) {
    const JsonAnswer a = api.post(s.target, s.body);
    EXPECT_EQ(a.status, s.status) << s.target << " " << s.body;
    EXPECT_EQ(a.body, s.answer) << s.target << " " << s.body;
  }

  listing = api.get("/api/cloud_providers").body;
  EXPECT_EQ(listing["selected"], "openai");
  EXPECT_EQ(listing["model"], "gpt-4o-mini");
  EXPECT_EQ(listing["cloud_enabled"], true);
  EXPECT_EQ(listing["providers"][1]["has_key"], true);
  EXPECT_EQ(listing["providers"][2]["has_key"], false);
  EXPECT_EQ(listing.dump().find(secret), std::string::npos);
  EXPECT_EQ(read_text(home / "data" / "config.json").find(secret), std::string::npos) << "sealed on disk";
  EXPECT_EQ(service.output().find(secret), std::string::npos);
}

TEST(CloudRoutes, PlainKeysAreSealedAtStartAndAnotherUsersReadAsNoKey) {
  // Keys typed into config.json by hand, or left by an older version.
  TempDir home;
  const std::string cloud_secret = "sk-typed-by-hand-0123456789", search_secret = "BSA-typed-by-hand-0123456789";
  write_text(home / "data" / "config.json",
             json{{"cloud_keys", {{"openai", cloud_secret}}}, {"search_keys", {{"brave", search_secret}}}}.dump());
  const int port = free_port();
  // Whether the listings say a key is stored for OpenAI and for Brave.
  const auto has_openai_key = [&] {
    return JsonClient(port).get("/api/cloud_providers").body["providers"][1]["has_key"];
  };
  const auto has_brave_key = [&] {
    return JsonClient(port).get("/api/search_providers").body["providers"][3]["has_key"];
  };
  {
    ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
    ASSERT_TRUE(service.wait_ready(port)) << service.output();
    const std::string stored = read_text(home / "data" / "config.json");
    EXPECT_EQ(stored.find(cloud_secret), std::string::npos) << stored;
    EXPECT_EQ(stored.find(search_secret), std::string::npos) << stored;
    EXPECT_EQ(has_openai_key(), true);
    EXPECT_EQ(has_brave_key(), true);
    EXPECT_EQ(service.interrupt(), 0);
  }
  // The same file under another user's vault key: sealed keys that cannot
  // be opened read as no key set, and the engine starts as usual.
  std::filesystem::remove_all(home / ".config" / "quorvel");
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  EXPECT_EQ(has_openai_key(), false);
  EXPECT_EQ(has_brave_key(), false);
}

}  // namespace
}  // namespace quorvel::test
