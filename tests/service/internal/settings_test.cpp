// The settings routes through the real executable: what each stores, how
// far it clamps, what it refuses, and that what was set reads back, also
// after a restart.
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

// Member names in order. ordered_json keeps the order of the parsed answer, so the tests can check
// key order as well as the key set.
std::vector<std::string> keys(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// home_ and port_ outlive each restart, so a process started again reads the same files and
// answers on the same port.
class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "data");
    port_ = free_port();
    start();
  }

  // The running process is destroyed before a new one is launched with the same home and port.
  // This is how the tests check that settings persist.
  void start() {
    service_.reset();
    service_ = std::make_unique<ServiceProcess>(QUORVEL_EXE, std::vector<std::string>{"--server"},
                                                service_env(home_, port_));
    ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
  }

  JsonAnswer get(const std::string& target) const { return JsonClient(port_).get(target); }
  JsonAnswer post(const std::string& target, const json& body = json::object()) const {
    return JsonClient(port_).post(target, body);
  }

  json config() { return get("/api/settings").body["config"]; }

  // Parsing with exceptions off makes a malformed file come back as a discarded value rather than
  // throw.
  json stored_file() { return json::parse(read_text(home_ / "data" / "config.json"), nullptr, false); }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

// Each post writes all five values: the sent ones clamped, the rest reset to defaults 0.7, 0.9,
// 40, 1.1 and 512. Case two shows this: temperature returns to 0.7 after case one set it to 2.0.
TEST_F(SettingsRoutes, GenerationValuesAreAllWrittenClampedWithDefaultsForTheRest) {
  struct Case {
    json sent;
    json stored;  // temperature, top_p, top_k, repeat_penalty, max_tokens
  };
  // Temperature 5 clamps to 2.0. top_k 300 clamps to 200 and max_tokens 10 rises to 64. top_p -1
  // becomes 0.0, top_k -3 becomes 0, repeat_penalty 0.1 becomes 0.5, and max_tokens 99999 caps at
  // 64000.
  const std::vector<Case> cases = {
      {{{"temperature", 5}}, {2.0, 0.9, 40, 1.1, 512}},
      {{{"top_k", 300}, {"max_tokens", 10}}, {0.7, 0.9, 200, 1.1, 64}},
      {{{"top_p", -1}, {"top_k", -3}, {"repeat_penalty", 0.1}, {"max_tokens", 99999}}, {0.7, 0.0, 0, 0.5, 64000}},
      // Decimal text is a number; a fraction of a whole value is cut;
      // what is not a number takes the default.
      {{{"temperature", "1.5"}, {"top_k", 12.9}, {"repeat_penalty", "abc"}, {"max_tokens", true}, {"top_p", nullptr}},
       {1.5, 0.9, 12, 1.1, 512}},
  };
  for (const Case& c : cases) {
    JsonAnswer a = post("/api/gen_settings", c.sent);
    EXPECT_EQ(a.status, 200) << c.sent;
    EXPECT_EQ(a.body, json({{"ok", true}})) << c.sent;
    const json cfg = config();
    const json got = {cfg["temperature"], cfg["top_p"], cfg["top_k"], cfg["repeat_penalty"], cfg["max_tokens"]};
    EXPECT_EQ(got, c.stored) << c.sent;
    // Whole-valued settings must stay integers in the config, so a cut 12.9 is stored as 12, not
    // 12.0.
    EXPECT_TRUE(cfg["top_k"].is_number_integer() && cfg["max_tokens"].is_number_integer()) << cfg;
  }

  // The system prompt changes only when it is sent.
  post("/api/gen_settings", {{"system_prompt", "  Be brief.\n"}, {"temperature", 0.3}});
  // The prompt is trimmed at both ends, newline included.
  EXPECT_EQ(config()["system_prompt"], "Be brief.");
  post("/api/gen_settings", {{"temperature", 0.4}});
  EXPECT_EQ(config()["system_prompt"], "Be brief.");

  // After the restart, the prompt and the last temperature (0.4) are still there. Sending null
  // then clears the prompt to "".
  start();
  EXPECT_EQ(config()["system_prompt"], "Be brief.");
  EXPECT_EQ(config()["temperature"], 0.4);
  post("/api/gen_settings", {{"system_prompt", nullptr}});
  EXPECT_EQ(config()["system_prompt"], "");
}

// This route refuses unreadable values with 400 and keeps the stored value, where gen_settings
// falls back to defaults. "1.5" is refused, " 2000 " is trimmed and accepted, and a body without
// max_tokens resets to 512.
TEST_F(SettingsRoutes, AnswerLengthIsClampedAndUnreadableValuesAreRefused) {
  struct Case {
    json sent;
    int status;
    json answer;
    int stored;
  };
  const std::vector<Case> cases = {
      {{{"max_tokens", 100000}}, 200, {{"ok", true}, {"max_tokens", 64000}}, 64000},
      {{{"max_tokens", "abc"}}, 400, {{"ok", false}}, 64000},
      {{{"max_tokens", "1.5"}}, 400, {{"ok", false}}, 64000},
      {{{"max_tokens", " 2000 "}}, 200, {{"ok", true}, {"max_tokens", 2000}}, 2000},
      {{{"max_tokens", 10}}, 200, {{"ok", true}, {"max_tokens", 64}}, 64},
      {json::object(), 200, {{"ok", true}, {"max_tokens", 512}}, 512},
  };
  for (const Case& c : cases) {
    JsonAnswer a = post("/api/max_tokens", c.sent);
    EXPECT_EQ(a.status, c.status) << c.sent;
    EXPECT_EQ(a.body, c.answer) << c.sent;
    EXPECT_EQ(config()["max_tokens"], c.stored) << c.sent;
  }
}

// The default mode is "hidden". The modes are listed in the order off, hidden, shown, each with a
// label and a blurb.
TEST_F(SettingsRoutes, ReasoningModeIsReadSetAndRefusedWhenUnknown) {
  JsonAnswer initial = get("/api/reasoning");
  EXPECT_EQ(initial.body["reasoning"], "hidden");
  EXPECT_EQ(keys(initial.body["modes"]), (std::vector<std::string>{"off", "hidden", "shown"}));
  EXPECT_EQ(keys(initial.body["modes"]["off"]), (std::vector<std::string>{"label", "blurb"}));

  struct Case {
    std::string sent;
    int status;
    json answer;
    std::string now;  // the mode GET reports afterwards
  };
  const json names = {"off", "hidden", "shown"};
  // Modes are trimmed and lowercased, so "SHOWN " and "\toff" are accepted. The error quotes the
  // value after the same treatment ("loud") and repeats the valid names. A refusal keeps the
  // current mode.
  const std::vector<Case> cases = {
      {"SHOWN ", 200, {{"ok", true}, {"reasoning", "shown"}}, "shown"},
      {"Loud", 400, {{"ok", false}, {"error", "unknown mode 'loud'"}, {"modes", names}}, "shown"},
      {"", 400, {{"ok", false}, {"error", "unknown mode ''"}, {"modes", names}}, "shown"},
      {"\toff", 200, {{"ok", true}, {"reasoning", "off"}}, "off"},
  };
  for (const Case& c : cases) {
    JsonAnswer a = post("/api/reasoning", {{"mode", c.sent}});
    EXPECT_EQ(a.status, c.status) << c.sent;
    EXPECT_EQ(a.body, c.answer) << c.sent;
    EXPECT_EQ(get("/api/reasoning").body["reasoning"], c.now) << c.sent;
  }
  EXPECT_NE(service_->output().find("[Quorvel] reasoning mode: off\n"), std::string::npos) << service_->output();

  // The mode set last ("off") survives a restart.
  start();
  EXPECT_EQ(get("/api/reasoning").body["reasoning"], "off");
}

TEST_F(SettingsRoutes, AccentColourIsStoredAsSentOnlyWhenItIsAHexColour) {
  struct Case {
    json accent;
    bool accepted;
    std::string stored;  // accent_color afterwards
  };
  // Only "#" followed by exactly six hex digits, in either case, is accepted after trimming. The
  // trimmed value is stored unchanged. Short, unprefixed, non-hex, seven-digit and null values get
  // 400 and keep the last accepted colour.
  const std::vector<Case> cases = {
      {"#A1B2C3", true, "#A1B2C3"}, {" #00ff7f ", true, "#00ff7f"}, {"#fff", false, "#00ff7f"},
      {"1234567", false, "#00ff7f"}, {"#12345g", false, "#00ff7f"}, {"#1234567", false, "#00ff7f"},
      {nullptr, false, "#00ff7f"},
  };
  for (const Case& c : cases) {
    JsonAnswer a = post("/api/appearance", {{"accent", c.accent}});
    EXPECT_EQ(a.status, c.accepted ? 200 : 400) << c.accent;
    EXPECT_EQ(a.body, json({{"ok", c.accepted}})) << c.accent;
    EXPECT_EQ(config()["accent_color"], c.stored) << c.accent;
  }
}

TEST_F(SettingsRoutes, SettingsNeverShowSecretsAndTheModelsFolderMovesAtOnce) {
  service_.reset();
  // The config is written while no process runs, so the next start reads these keys.
  write_text(home_ / "data" / "config.json",
             json{{"search_keys", {{"brave", "search-secret"}}}, {"cloud_keys", {{"openai", "cloud-secret"}}}}.dump(2));
  start();

  JsonAnswer initial = get("/api/settings");
  // The answer has exactly these three members, in this order. With no folder configured, the
  // effective folder is the default.
  EXPECT_EQ(keys(initial.body), (std::vector<std::string>{"models_dir", "default_models_dir", "config"}));
  EXPECT_EQ(initial.body["models_dir"], initial.body["default_models_dir"]);
  const json& cfg = initial.body["config"];
  EXPECT_FALSE(cfg.contains("search_keys") || cfg.contains("cloud_keys") || cfg.contains("api_token")) << cfg;
  EXPECT_FALSE(stored_file()["api_token"].get<std::string>().empty());  // made at start, so it was there to hide
  EXPECT_EQ(cfg["context_size"], 8192);

  const fs::path models = home_ / "models";
  fs::create_directories(models);
  fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / "tiny-dense.gguf", models / "tiny-dense.gguf");

  // The path is trimmed. The answer counts the models in the new folder, and /api/tags lists the
  // copied model at once, with no restart.
  JsonAnswer moved = post("/api/settings", {{"models_dir", " " + models.string() + " "}});
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, json({{"status", "ok"}, {"models_dir", models.string()}, {"count", 1}}));
  EXPECT_EQ(get("/api/tags").body["models"].size(), 1u);
  EXPECT_NE(service_->output().find("[Quorvel] Models directory set to: " + models.string()), std::string::npos);

  // A missing folder and a path to a file are both refused with 400, and the folder set before is
  // kept.
  const std::string missing = (home_ / "nowhere").string();
  JsonAnswer refused = post("/api/settings", {{"models_dir", missing}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, json({{"error", "folder not found"}, {"models_dir", missing}}));
  const fs::path a_file = models / "tiny-dense.gguf";
  EXPECT_EQ(post("/api/settings", {{"models_dir", a_file.string()}}).status, 400);
  EXPECT_EQ(get("/api/settings").body["models_dir"], models.string());

  // The chosen folder survives a restart, both as the effective folder and as the stored config
  // value.
  start();
  JsonAnswer after_restart = get("/api/settings");
  EXPECT_EQ(after_restart.body["models_dir"], models.string());
  EXPECT_EQ(after_restart.body["config"]["models_dir"], models.string());

  // An empty string returns to the default folder and stores "" rather than the default's path.
  JsonAnswer back = post("/api/settings", {{"models_dir", ""}});
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body["models_dir"], after_restart.body["default_models_dir"]);
  EXPECT_EQ(config()["models_dir"], "");
}

TEST_F(SettingsRoutes, WelcomeReportsTheMachineAndIsDoneForGood) {
  JsonAnswer welcome = get("/api/welcome");
  EXPECT_EQ(welcome.status, 200);
  // The welcome answer has exactly these members in this order, and its guide exactly these six. A
  // positive ram_gb shows the machine's memory was read.
  EXPECT_EQ(keys(welcome.body), (std::vector<std::string>{"ok", "welcomed", "models_dir", "default_models_dir",
                                                          "model_count", "edition", "edition_label", "guide"}));
  EXPECT_EQ(welcome.body["welcomed"], false);
  EXPECT_EQ(welcome.body["edition"], "cpu");
  const json& guide = welcome.body["guide"];
  EXPECT_EQ(keys(guide), (std::vector<std::string>{"ram_gb", "recommended", "note", "quant_advice", "classes",
                                                   "search_url"}));
  EXPECT_GT(guide["ram_gb"].get<double>(), 0.0) << "the machine's memory was not read: " << guide;

  // A models folder that cannot be listed still lets the welcome open.
  service_.reset();
  // The config names a folder that does not exist and is written while the service is down.
  write_text(home_ / "data" / "config.json", json{{"models_dir", (home_ / "gone").string()}}.dump());
  start();
  EXPECT_EQ(get("/api/welcome").body["model_count"], 0);

  // Once marked done, the welcome stays done across a restart.
  EXPECT_EQ(post("/api/welcome/done").body, json({{"ok", true}}));
  EXPECT_EQ(get("/api/welcome").body["welcomed"], true);
  start();
  EXPECT_EQ(get("/api/welcome").body["welcomed"], true);
}

TEST_F(SettingsRoutes, PublicApiAccessKeepsTheSwitchEvenWhenTheLengthIsRefused) {
  JsonAnswer initial = get("/api/api_access");
  EXPECT_EQ(initial.body, json({{"port", port_},
                                {"base_url", "http://127.0.0.1:" + std::to_string(port_) + "/v1"},
                                {"auth_required", true},
                                {"token_set", true},
                                {"config_path", (home_ / "data" / "config.json").string()},
                                {"api_version", "1.0"},
                                {"max_tokens", 2048}}));

  struct Case {
    json sent;
    int status;
    json answer;
    bool auth_after;
    int length_after;
  };
  const json too_short = {{"ok", false}, {"error", "max_tokens must be at least 64"}};
  // The cases run in order. A refused length still applies auth_required false from the same body,
  // while the length stays at 2048. Non-numeric text gets the same error as a short length. 100000
  // is accepted here without the 64000 cap seen elsewhere. An empty body changes nothing.
  const std::vector<Case> cases = {
      {{{"auth_required", false}, {"max_tokens", 10}}, 400, too_short, false, 2048},
      {{{"max_tokens", "many"}}, 400, too_short, false, 2048},
      {{{"max_tokens", 100000}}, 200, {{"ok", true}, {"auth_required", false}, {"max_tokens", 100000}}, false, 100000},
      {{{"auth_required", true}}, 200, {{"ok", true}, {"auth_required", true}, {"max_tokens", 100000}}, true, 100000},
      {json::object(), 200, {{"ok", true}, {"auth_required", true}, {"max_tokens", 100000}}, true, 100000},
  };
  for (const Case& c : cases) {
    JsonAnswer a = post("/api/api_access", c.sent);
    EXPECT_EQ(a.status, c.status) << c.sent;
    EXPECT_EQ(a.body, c.answer) << c.sent;
    JsonAnswer now = get("/api/api_access");
    EXPECT_EQ(now.body["auth_required"], c.auth_after) << c.sent;
    EXPECT_EQ(now.body["max_tokens"], c.length_after) << c.sent;
  }

  // With authentication off and persisted across the restart, /v1/models answers 200 without any
  // Authorization header.
  post("/api/api_access", {{"auth_required", false}});
  start();
  EXPECT_EQ(get("/api/api_access").body["auth_required"], false);
  EXPECT_EQ(request(port_, "GET", "/v1/models").status, 200);
}

TEST_F(SettingsRoutes, ARotatedTokenReplacesTheOldOneAtOnceAndIsNeverShown) {
  // The token is read from config.json, since no route shows it.
  const std::string old_token = stored_file()["api_token"];
  ASSERT_FALSE(old_token.empty());
  const auto v1_status = [this](const std::string& token) {
    return request(port_, "GET", "/v1/models", "Authorization: Bearer " + token + "\r\n").status;
  };
  EXPECT_EQ(v1_status(old_token), 200);

  // The rotate answer reports only that a token is set. The old token gets 401 straight away, the
  // new one gets 200, and the new token never appears in the console output.
  JsonAnswer rotated = post("/api/api_token/rotate");
  EXPECT_EQ(rotated.status, 200);
  EXPECT_EQ(rotated.body, json({{"ok", true}, {"token_set", true}}));
  const std::string new_token = stored_file()["api_token"];
  EXPECT_NE(new_token, old_token);
  EXPECT_EQ(v1_status(old_token), 401);
  EXPECT_EQ(v1_status(new_token), 200);
  EXPECT_NE(service_->output().find("[Quorvel] API token rotated \u2014 existing clients must be updated."),
            std::string::npos);
  EXPECT_EQ(service_->output().find(new_token), std::string::npos);
}

TEST_F(SettingsRoutes, AwayModeAnswersTheEnginesRecordAndIsStored) {
  JsonAnswer away = post("/api/away_mode", {{"enabled", true}});
  EXPECT_EQ(away.status, 200);
  // The answer has exactly these members, in order. A body without "enabled" turns away mode off,
  // and each change is stored in the config.
  EXPECT_EQ(keys(away.body),
            (std::vector<std::string>{"ok", "away_mode", "threads", "logical", "reloaded", "reloaded_roles"}));
  EXPECT_EQ(away.body["away_mode"], true);
  EXPECT_EQ(config()["away_mode"], true);
  EXPECT_EQ(post("/api/away_mode").body["away_mode"], false);
  EXPECT_EQ(config()["away_mode"], false);
}

}  // namespace
}  // namespace quorvel::test
