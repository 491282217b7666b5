// The problem report through the real executable: secrets planted in the
// configuration and both logs never reach the report or its saved file,
// while what the report is for (settings, log tails) does.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string TOKEN = "qvl-AbCdEfGhIjKlMnOpQrStUvWx0123";
const std::string CLOUD_KEY = "sk-proj-CloudSecret-1234567890abcdef";
const std::string SEARCH_KEY = "BSAsearch-secret-42";
const std::string SHORT_KEY = "tvly-42";

std::string numbered(const std::string& name, int count, const std::string& extra) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%s line %03d\n", name.c_str(), i);
    text += line;
  }
  return text + extra + "\n\n   \n";
}

TEST(DiagnosticsRoute, ReportIsSavedWithoutAnyTokenOrKey) {
  TempDir home;
  const fs::path data = home / "data";
  fs::create_directories(data / "logs");
  write_text(data / "config.json",
             json{{"api_token", TOKEN},
                  {"cloud_enabled", true},
                  {"cloud_provider", "openai"},
                  {"cloud_model", "gpt-4o-mini"},
                  {"cloud_keys", {{"openai", CLOUD_KEY}, {"openrouter", ""}}},
                  {"search_provider", "brave"},
                  {"search_keys", {{"brave", SEARCH_KEY}, {"tavily", SHORT_KEY}}}}
                 .dump(2));
  const std::string leaks = "calling with Bearer " + CLOUD_KEY + " token=" + TOKEN + " brave=" + SEARCH_KEY +
                            " tavily=" + SHORT_KEY;
  write_text(data / "logs" / "ui.log", numbered("ui", 200, leaks));
  write_text(data / "logs" / "server.log", numbered("server", 10, leaks));

  const int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();

  const HttpAnswer answer = request(port, "GET", "/api/diagnostics");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json reply = json::parse(answer.body);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const fs::path saved = reply["path"].get<std::string>();
  EXPECT_EQ(saved.parent_path(), data);
  EXPECT_EQ(saved.filename().string().rfind("quorvel-report-", 0), 0u);
  EXPECT_EQ(saved.extension(), ".txt");
  const std::string text = reply["text"];
  EXPECT_EQ(read_text(saved), text);

  for (const std::string& secret : {TOKEN, CLOUD_KEY, SEARCH_KEY, SHORT_KEY}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(text.find("token=qvl-AbCd\u2026redacted\u2026"), std::string::npos);
  EXPECT_NE(text.find("Bearer sk-p\u2026redacted\u2026"), std::string::npos);

  // What the report is for is still there: choices without keys, both log
  // tails (the window's cut to its last 150 lines).
  for (const char* expected :
       {"Quorvel Inference \u2014 diagnostic report\n", "\ncloud_enabled: true\n", "\ncloud_provider: openai\n",
        "\ncloud_model: gpt-4o-mini\n", "\nsearch_provider: brave\n", "\n--- preflight ---\n",
        "\n--- ui.log (tail) ---\nui line 051\n", "\n--- server.log (tail) ---\nserver line 000\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  EXPECT_EQ(text.find("ui line 050"), std::string::npos);
  EXPECT_EQ(text.find("(preflight error"), std::string::npos) << "the self-check's report is in it";

  // A log that is not there yet is said to be missing.
  fs::remove(data / "logs" / "ui.log");
  const json again = json::parse(request(port, "GET", "/api/diagnostics").body);
  EXPECT_NE(again["text"].get<std::string>().find("--- ui.log (tail) ---\n(not found)\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::test
