// The web search routes through the real executable: the provider list,
// the Internet switch, the provider choice, and keys that go in and never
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

// One service runs through the whole sequence, so each step sees the state the earlier steps left
// behind.
TEST(SearchRoutes, ChoicesAreStoredAndKeysNeverComeBack) {
  TempDir home;
  // A choice made by hand that names no provider reads as DuckDuckGo.
  std::filesystem::create_directories(home / "data");
  // "bing" is not among the four providers, so the first listing reports "duckduckgo" as selected.
  write_text(home / "data" / "config.json", R"({"search_provider": "bing"})");
  const int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  const JsonClient api(port);
  // A GET without a body, a POST with one.
  const auto call = [&](const std::string& target, const json& body = nullptr) {
    return body.is_null() ? api.get(target) : api.post(target, body);
  };

  json listing = call("/api/search_providers").body;
  // Each provider carries exactly seven fields: id, name, badge, blurb, signup, needs_key and
  // has_key. Only duckduckgo has needs_key false, and no provider has a key at the start.
  ASSERT_EQ(listing["providers"].size(), 4u) << listing;
  std::vector<std::string> ids;
  for (const json& p : listing["providers"]) {
    ids.push_back(p["id"]);
    EXPECT_EQ(p.size(), 7u) << p;
    for (const char* field : {"name", "badge", "blurb", "signup"}) EXPECT_TRUE(p[field].is_string()) << p;
    EXPECT_EQ(p["needs_key"], p["id"] != "duckduckgo") << p;
    EXPECT_EQ(p["has_key"], false) << p;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"duckduckgo", "serper", "tavily", "brave"}));
  EXPECT_EQ(listing["providers"][0]["name"], "DuckDuckGo");
  EXPECT_EQ(listing["providers"][0]["badge"], "Free \u00b7 no key");
  EXPECT_EQ(listing["providers"][0]["signup"], "");
  EXPECT_EQ(listing["selected"], "duckduckgo");
  EXPECT_EQ(listing["internet_enabled"], false);

  const std::string secret = "tvly-route-secret-0123456789";
  struct Step {
    const char* target;
    json body;
    int status;
    json answer;
  };
  // Provider ids are trimmed but case-sensitive, so "Brave" is refused. A refused choice answers
  // with the provider still selected. A key that is blank after trimming clears that provider's
  // key and reports set false. An unknown or missing provider gets 400.
  const std::vector<Step> steps{
      {"/api/internet", {{"enabled", true}}, 200, {{"ok", true}, {"enabled", true}}},
      {"/api/search_provider", {{"provider", "  tavily "}}, 200, {{"ok", true}, {"selected", "tavily"}}},
      {"/api/search_provider", {{"provider", "bing"}}, 400, {{"ok", false}, {"selected", "tavily"}}},
      {"/api/search_provider", {{"provider", "Brave"}}, 400, {{"ok", false}, {"selected", "tavily"}}},
      {"/api/search_provider", json::object(), 400, {{"ok", false}, {"selected", "tavily"}}},
      {"/api/search_key", {{"provider", "tavily"}, {"key", "  " + secret + " "}}, 200, {{"ok", true}, {"set", true}}},
      {"/api/search_key", {{"provider", "brave"}, {"key", "brave-key"}}, 200, {{"ok", true}, {"set", true}}},
      {"/api/search_key", {{"provider", "brave"}, {"key", " "}}, 200, {{"ok", true}, {"set", false}}},
      {"/api/search_key", {{"provider", "duckduckgo"}, {"key", ""}}, 200, {{"ok", true}, {"set", false}}},
      {"/api/search_key", {{"provider", "bing"}, {"key", "k"}}, 400, {{"ok", false}}},
      {"/api/search_key", {{"key", "k"}}, 400, {{"ok", false}}},
  };
  for (const Step& s : steps) {
    const JsonAnswer a = call(s.target, s.body);
    EXPECT_EQ(a.status, s.status) << s.target << " " << s.body;
    EXPECT_EQ(a.body, s.answer) << s.target << " " << s.body;
  }

  listing = call("/api/search_providers").body;
  EXPECT_EQ(listing["selected"], "tavily");
  EXPECT_EQ(listing["internet_enabled"], true);
  std::vector<bool> has_key;
  for (const json& p : listing["providers"]) has_key.push_back(p["has_key"]);
  // In listing order, only tavily still holds a key, because the blank key sent afterwards cleared
  // brave's.
  EXPECT_EQ(has_key, (std::vector<bool>{false, false, true, false}));

  // A body without "enabled" turns the Internet switch off.
  EXPECT_EQ(call("/api/internet", json::object()).body, (json{{"ok", true}, {"enabled", false}})) << "off by default";
  EXPECT_EQ(call("/api/search_providers").body["internet_enabled"], false);

  // The secret must not appear in the listing, the settings, the stored config or the console. The
  // config file holds a "dpapi:v1:"-prefixed value in its place.
  EXPECT_EQ(listing.dump().find(secret), std::string::npos);
  EXPECT_EQ(call("/api/settings").body.dump().find(secret), std::string::npos);
  const std::string config = read_text(home / "data" / "config.json");
  EXPECT_EQ(config.find(secret), std::string::npos) << "sealed on disk";
  EXPECT_NE(config.find("dpapi:v1:"), std::string::npos) << config;
  EXPECT_EQ(service.output().find(secret), std::string::npos);
}

}  // namespace
}  // namespace quorvel::test
