// The engine service killed outright (SIGKILL) at random moments while
// clients write chats, memory and settings, many times over. After each kill
// every file of the data folder must parse and hold either what it held
// before the write under way or what that write put there: nothing lost,
// nothing torn. The service must start again on the folder, leave no pile
// of temporary files and never need to set a file aside.
//
// Each client writes its own things one request at a time, so for every
// value the test knows the last one the service confirmed and the one (if
// any) still in flight when the kill came; those are the acceptable
// contents. After each check the test adopts what it found, so the next
// round starts from a known state.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/chunked_body.h"
#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/soak_scale.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string MODEL = "tiny-dense.gguf";

// Temporary files of killed writes are removed at start once they are this
// old (a younger one may belong to another process's write under way).
constexpr auto STALE_AFTER = 60s;

// The values a thing may hold after a kill: the confirmed one and any sent
// since. Empty means "not known yet": anything goes until first seen.
template <typename T>
struct Acceptable {
  std::set<T> values;
  void sending(const T& v) {
    if (!values.empty()) values.insert(v);
  }
  void confirmed(const T& v) { values = {v}; }
  bool allows(const T& v) const { return values.empty() || values.count(v) > 0; }
  void seen(const T& v) { values = {v}; }
};

template <typename T>
std::string listed(const std::set<T>& values) {
  std::string out;
  for (const T& v : values) out += (out.empty() ? "" : ", ") + json(v).dump();
  return "{" + out + "}";
}

// What the test expects of one chat file.
struct ChatExpectation {
  Acceptable<bool> exists;
  Acceptable<std::string> title;
  Acceptable<bool> pinned;
  Acceptable<std::size_t> messages;
};

// What the test expects of one memory fact, by its label ("a12"): absent
// (empty text) or a text starting with the label.
using FactState = std::string;

struct Expectations {
  std::mutex lock;
  std::map<std::string, Acceptable<json>> settings;  // config.json key -> value
  std::map<std::string, ChatExpectation> chats;      // chat id -> file
  std::set<std::string> imports_in_flight;           // markers of imports not yet confirmed
  std::map<std::string, Acceptable<FactState>> facts;
  std::map<std::string, std::string> fact_ids;       // label -> id, once known
};

struct Figures {
  int kills = 0, startup_kills = 0, writes_confirmed = 0, writes_cut = 0, max_temporaries = 0;
};

json parse_object(const fs::path& p, std::string& why) {
  const std::string text = read_text(p);
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) why = p.filename().string() + " does not parse: " + text.substr(0, 200);
  else if (!value.is_object()) why = p.filename().string() + " is not an object";
  return value;
}

// The temporary file of a write: "." + the target's name + "." + six
// random characters + ".tmp", the names the start-up sweep removes.
bool is_temporary(const fs::path& p) {
  const std::string name = p.filename().string();
  return name.size() >= 13 && name[0] == '.' && name.ends_with(".tmp") && name[name.size() - 11] == '.';
}

// What may lie in the data folder after a kill: the files the service
// keeps and the temporaries of its writes. Anything else would stay for
// good.
bool is_known_entry(const fs::path& p, bool in_chats) {
  static const std::set<std::string> KEPT = {"config.json", "memory.json", "model-compat.json", "chats", "logs"};
  const std::string name = p.filename().string();
  if (is_temporary(p)) return true;
  return in_chats ? p.extension() == ".json" : KEPT.count(name) > 0;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "models");
    fs::create_directories(home_ / "data");
    fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / MODEL, home_ / "models" / MODEL);
    write_text(home_ / "data" / "config.json",
               json{{"models_dir", (home_ / "models").string()}, {"away_mode", false}}.dump(2));
    port_ = free_port();
    const char* seed = std::getenv("QUORVEL_SOAK_SEED");
    seed_ = seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : std::random_device{}();
    rng_.seed(seed_);
  }

  fs::path data() const { return home_ / "data"; }

  void start() {
    service_ = std::make_unique<ServiceProcess>(QUORVEL_EXE, std::vector<std::string>{"--server"},
                                                service_env(home_, port_));
  }
  void kill_service() {
    ::kill(service_->pid(), SIGKILL);
    service_->wait_exit(10s);
    service_.reset();
  }

  HttpAnswer post(const std::string& target, const json& body) {
    return request(port_, "POST", target, "", body.dump());
  }
  // The answer's JSON when it came whole with `status`; none when the
  // connection was cut or the answer is otherwise.
  std::optional<json> post_json(const std::string& target, const json& body, int status = 200) {
    HttpAnswer a = post(target, body);
    if (a.status != status) return std::nullopt;
    json value = json::parse(a.body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }

  // --- Writers; each answers false when the service is gone ---------------

  // The public API's answer length and the reasoning mode.
  bool settings_writer_a(std::mt19937& rng, int n) {
    if (rng() % 2 == 0) {
      const json value = 64 + n;
      expect_setting_sent("api_max_tokens", value);
      if (!post_json("/api/api_access", {{"max_tokens", value}})) return cut();
      return confirm_setting("api_max_tokens", value);
    }
    static const char* MODES[] = {"off", "hidden", "shown"};
    const json mode = MODES[n % 3];
    expect_setting_sent("reasoning", mode);
    if (!post_json("/api/reasoning", {{"mode", mode}})) return cut();
    return confirm_setting("reasoning", mode);
  }

  // The accent colour, and the global generation values with the system
  // prompt.
  bool settings_writer_b(std::mt19937& rng, int n) {
    if (rng() % 2 == 0) {
      char colour[8];
      std::snprintf(colour, sizeof colour, "#%06x", n & 0xffffff);
      expect_setting_sent("accent_color", colour);
      if (!post_json("/api/appearance", {{"accent", colour}})) return cut();
      return confirm_setting("accent_color", colour);
    }
    // The global values are written one after another, each a write of
    // the whole file.
    const json values = {{"top_k", 1 + n % 200}, {"max_tokens", 64 + n % 60000}, {"system_prompt", "prompt-" + std::to_string(n)}};
    for (auto& [key, value] : values.items()) expect_setting_sent(key, value);
    if (!post_json("/api/gen_settings", values)) return cut();
    for (auto& [key, value] : values.items()) confirm_setting(key, value);
    return true;
  }

  void expect_setting_sent(const std::string& key, const json& value) {
    std::lock_guard l(expected_.lock);
    expected_.settings[key].sending(value);
  }
  bool confirm_setting(const std::string& key, const json& value) {
    std::lock_guard l(expected_.lock);
    expected_.settings[key].confirmed(value);
    ++figures_.writes_confirmed;
    return true;
  }
  bool cut() {
    std::lock_guard l(expected_.lock);
    ++figures_.writes_cut;
    return false;
  }

  // Memory facts labelled `prefix` + number: added, edited and deleted.
  bool memory_writer(std::mt19937& rng, int n, const std::string& prefix) {
    std::vector<std::string> known;
    {
      std::lock_guard l(expected_.lock);
      for (auto& [label, id] : expected_.fact_ids)
        if (label.starts_with(prefix) && !expected_.facts[label].allows("")) known.push_back(label);
    }
    const unsigned pick = rng() % 4;
    if (known.empty() || pick < 2) {
      const std::string label = prefix + std::to_string(n);
      {
        std::lock_guard l(expected_.lock);
        expected_.facts[label].values = {"", label};
      }
      std::optional<json> a = post_json("/api/memory/add", {{"text", label}});
      if (!a) return cut();
      std::lock_guard l(expected_.lock);
      expected_.facts[label].confirmed(label);
      expected_.fact_ids[label] = (*a)["entry"]["id"].get<std::string>();
      ++figures_.writes_confirmed;
      return true;
    }
    const std::string label = known[rng() % known.size()];
    std::string id;
    {
      std::lock_guard l(expected_.lock);
      id = expected_.fact_ids[label];
    }
    if (pick == 2) {
      const std::string text = label + "#" + std::to_string(n);
      {
        std::lock_guard l(expected_.lock);
        expected_.facts[label].sending(text);
      }
      if (!post_json("/api/memory/update", {{"id", id}, {"text", text}})) return cut();
      std::lock_guard l(expected_.lock);
      expected_.facts[label].confirmed(text);
      ++figures_.writes_confirmed;
      return true;
    }
    {
      std::lock_guard l(expected_.lock);
      expected_.facts[label].sending("");
    }
    if (!post_json("/api/memory/delete", {{"id", id}})) return cut();
    std::lock_guard l(expected_.lock);
    expected_.facts[label].confirmed("");
    ++figures_.writes_confirmed;
    return true;
  }

  // Turns of the default role, streamed and whole, each saving its chat.
  bool turn_writer(std::mt19937& rng, int n) {
    std::optional<std::string> id;
    {
      std::lock_guard l(expected_.lock);
      id = turn_chat_;
      if (id) {
        ChatExpectation& chat = expected_.chats[*id];
        // One turn adds the question and the answer.
        std::set<std::size_t> grown = chat.messages.values;
        for (std::size_t c : chat.messages.values) grown.insert({c + 1, c + 2});
        chat.messages.values = grown;
      }
    }
    const bool stream = rng() % 2 == 0;
    const json body = {{"prompt", "turn-" + std::to_string(n)}, {"stream", stream}, {"max_tokens", 4}};
    HttpAnswer a = post("/api/generate", body);
    const bool whole = a.status == 200 && (stream ? dechunk(a.body).has_value()
                                                  : !json::parse(a.body, nullptr, false).is_discarded());
    if (!whole) return cut();
    // The chat's id and size as the service now lists them.
    std::optional<json> list = std::nullopt;
    HttpAnswer l = request(port_, "GET", "/api/chats");
    if (l.status == 200) list = json::parse(l.body, nullptr, false);
    if (!list || list->is_discarded() || !(*list)["current"].is_string()) return cut();
    const std::string current = (*list)["current"];
    std::lock_guard g(expected_.lock);
    ++figures_.writes_confirmed;
    if (!turn_chat_) turn_chat_ = current;
    EXPECT_EQ(*turn_chat_, current) << "the default role stayed in its chat";
    for (const json& entry : (*list)["chats"])
      if (entry["id"] == current) expected_.chats[current].messages.confirmed(entry["messages"].get<std::size_t>());
    expected_.chats[current].exists.confirmed(true);
    return true;
  }

  // Imports, renames, pins, moves and deletes over the chats.
  bool chat_writer(std::mt19937& rng, int n) {
    std::vector<std::string> present, imported;
    {
      std::lock_guard l(expected_.lock);
      for (auto& [id, chat] : expected_.chats)
        if (!chat.exists.allows(false)) {
          present.push_back(id);
          if (id != turn_chat_) imported.push_back(id);
        }
    }
    const unsigned pick = rng() % 10;
    if (imported.size() < 3 || pick < 2) {
      const std::string marker = "import-" + std::to_string(n);
      {
        std::lock_guard l(expected_.lock);
        expected_.imports_in_flight.insert(marker);
      }
      const json messages = json::array({{{"role", "user"}, {"content", marker}}, {{"role", "assistant"}, {"content", "ok"}}});
      std::optional<json> a = post_json("/api/chats/import", {{"memory", {{"title", marker}, {"messages", messages}}}});
      if (!a) return cut();
      std::lock_guard l(expected_.lock);
      expected_.imports_in_flight.erase(marker);
      ChatExpectation& chat = expected_.chats[(*a)["id"].get<std::string>()];
      chat.exists.confirmed(true);
      chat.title.confirmed((*a)["title"].get<std::string>());
      chat.pinned.confirmed(false);
      chat.messages.confirmed(2);
      ++figures_.writes_confirmed;
      return true;
    }
    if (pick < 4) {
      const std::string id = imported[rng() % imported.size()];
      {
        std::lock_guard l(expected_.lock);
        expected_.chats[id].exists.sending(false);
      }
      if (!post_json("/api/chats/delete", {{"id", id}})) return cut();
      std::lock_guard l(expected_.lock);
      expected_.chats[id].exists.confirmed(false);
      ++figures_.writes_confirmed;
      return true;
    }
    const std::string id = present[rng() % present.size()];
    if (pick < 6) {
      const std::string title = "title-" + std::to_string(n);
      {
        std::lock_guard l(expected_.lock);
        expected_.chats[id].title.sending(title);
      }
      if (!post_json("/api/chats/rename", {{"id", id}, {"title", title}})) return cut();
      std::lock_guard l(expected_.lock);
      expected_.chats[id].title.confirmed(title);
      ++figures_.writes_confirmed;
      return true;
    }
    if (pick < 8) {
      const bool pinned = rng() % 2 == 0;
      {
        std::lock_guard l(expected_.lock);
        expected_.chats[id].pinned.sending(pinned);
      }
      if (!post_json("/api/chats/pin", {{"id", id}, {"pinned", pinned}})) return cut();
      std::lock_guard l(expected_.lock);
      expected_.chats[id].pinned.confirmed(pinned);
      ++figures_.writes_confirmed;
      return true;
    }
    // A move that cannot happen (first or last place) answers 404.
    HttpAnswer a = post("/api/chats/move", {{"id", id}, {"delta", rng() % 2 == 0 ? 1 : -1}});
    if (a.status != 200 && a.status != 404) return cut();
    std::lock_guard l(expected_.lock);
    ++figures_.writes_confirmed;
    return true;
  }

  // --- The check after a kill ------------------------------------------------

  void check_folder() {
    std::lock_guard l(expected_.lock);
    std::string why;
    for (const fs::path& dir : {data(), data() / "chats"})
      for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << "a file was set aside: " << name;
        EXPECT_TRUE(is_known_entry(e.path(), dir != data())) << "nothing removes " << e.path();
        if (e.is_regular_file() && e.path().extension() == ".json" && !is_temporary(e.path())) {
          parse_object(e.path(), why);
          EXPECT_TRUE(why.empty()) << why;
          why.clear();
        }
      }
    check_settings();
    check_memory();
    check_chats();
  }

  void check_settings() {
    std::string why;
    const json config = parse_object(data() / "config.json", why);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(config.value("models_dir", ""), (home_ / "models").string());
    if (config.contains("api_token")) {
      if (api_token_.empty()) api_token_ = config["api_token"];
      EXPECT_EQ(config["api_token"], api_token_) << "the token made at the first start is kept";
    }
    for (auto& [key, acceptable] : expected_.settings) {
      const json found = config.contains(key) ? config[key] : json();
      EXPECT_TRUE(acceptable.allows(found)) << key << " is " << found << ", expected one of " << listed(acceptable.values);
      acceptable.seen(found);
    }
  }

  void check_memory() {
    if (!fs::exists(data() / "memory.json")) {
      for (auto& [label, acceptable] : expected_.facts) EXPECT_TRUE(acceptable.allows("")) << label << " was lost";
      return;
    }
    std::string why;
    const json memory = parse_object(data() / "memory.json", why);
    ASSERT_TRUE(why.empty()) << why;
    ASSERT_TRUE(memory["entries"].is_array());
    std::map<std::string, json> found;
    for (const json& entry : memory["entries"]) {
      const std::string text = entry["text"];
      const std::string label = text.substr(0, text.find('#'));
      EXPECT_TRUE(found.emplace(label, entry).second) << label << " is there twice";
      EXPECT_TRUE(expected_.facts.count(label)) << "a fact nobody wrote: " << text;
    }
    for (auto& [label, acceptable] : expected_.facts) {
      auto it = found.find(label);
      const std::string text = it == found.end() ? "" : it->second["text"].get<std::string>();
      EXPECT_TRUE(acceptable.allows(text)) << label << " reads \"" << text << "\", expected one of "
                                           << listed(acceptable.values);
      acceptable.seen(text);
      if (it != found.end()) expected_.fact_ids[label] = it->second["id"];
    }
  }

  void check_chats() {
    std::map<std::string, json> found;
    for (const auto& e : fs::directory_iterator(data() / "chats")) {
      if (is_temporary(e.path()) || e.path().extension() != ".json") continue;
      json chat = json::parse(read_text(e.path()), nullptr, false);
      if (chat.is_object()) found[chat.value("id", "")] = chat;
    }
    for (auto& [id, chat] : found) {
      if (expected_.chats.count(id)) continue;
      // A chat the test has not heard of: the first turn's, or an import
      // whose answer the kill cut off.
      const std::string first = chat["messages"].empty() ? "" : chat["messages"][0].value("content", "");
      const bool first_turn = !turn_chat_ && first.starts_with("turn-");
      EXPECT_TRUE(first_turn || expected_.imports_in_flight.count(first)) << "a chat nobody wrote: " << chat.dump();
      if (first_turn) turn_chat_ = id;
      expected_.chats[id];
    }
    expected_.imports_in_flight.clear();
    for (auto& [id, expected] : expected_.chats) {
      auto it = found.find(id);
      const bool exists = it != found.end();
      EXPECT_TRUE(expected.exists.allows(exists)) << "chat " << id << (exists ? " came back" : " was lost");
      expected.exists.seen(exists);
      if (!exists) continue;
      const json& chat = it->second;
      const std::string title = chat.value("title", "");
      const bool pinned = chat.value("pinned", false);
      const std::size_t messages = chat["messages"].size();
      EXPECT_TRUE(expected.title.allows(title)) << id << " title " << title << " not in " << listed(expected.title.values);
      EXPECT_TRUE(expected.pinned.allows(pinned)) << id << " pinned " << pinned << " not in " << listed(expected.pinned.values);
      EXPECT_TRUE(expected.messages.allows(messages))
          << id << " holds " << messages << " messages, expected one of " << listed(expected.messages.values);
      if (chat.contains("position")) {
        EXPECT_TRUE(chat["position"].is_number_integer()) << chat.dump();
      }
      expected.title.seen(title);
      expected.pinned.seen(pinned);
      expected.messages.seen(messages);
    }
  }

  // Temporary files after a start: none old enough to have been removed,
  // and their number reported.
  void check_temporaries() {
    int count = 0;
    const auto now = fs::file_time_type::clock::now();
    for (const fs::path& dir : {data(), data() / "chats"})
      for (const auto& e : fs::directory_iterator(dir)) {
        if (!is_temporary(e.path())) continue;
        ++count;
        EXPECT_LT(now - fs::last_write_time(e.path()), STALE_AFTER + 10s) << e.path() << " outlived a start";
      }
    figures_.max_temporaries = std::max(figures_.max_temporaries, count);
  }

  TempDir home_;
  int port_ = 0;
  unsigned seed_ = 0;
  std::mt19937 rng_;
  std::unique_ptr<ServiceProcess> service_;
  Expectations expected_;
  std::optional<std::string> turn_chat_;
  std::string api_token_;
  Figures figures_;
};

TEST_F(CrashSafety, KilledAtRandomMomentsKeepsEveryFileWholeAndItsLastConfirmedContent) {
  const int kills = soak_figure("QUORVEL_SOAK_KILLS", 30);
  const auto began = std::chrono::steady_clock::now();
  using Writer = std::function<bool(std::mt19937&, int)>;
  const std::vector<Writer> writers = {
      [this](std::mt19937& r, int n) { return settings_writer_a(r, n); },
      [this](std::mt19937& r, int n) { return settings_writer_b(r, n); },
      [this](std::mt19937& r, int n) { return memory_writer(r, n, "a"); },
      [this](std::mt19937& r, int n) { return memory_writer(r, n, "b"); },
      [this](std::mt19937& r, int n) { return turn_writer(r, n); },
      [this](std::mt19937& r, int n) { return chat_writer(r, n); },
  };
  int n = 0;
  for (int round = 0; round < kills && !HasFailure(); ++round) {
    start();
    if (round % 5 == 4) {
      // Now and then during start-up, which writes the token and the cache.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 150));
      kill_service();
      ++figures_.startup_kills;
    } else {
      ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
      ASSERT_NO_FATAL_FAILURE(check_temporaries());
      ASSERT_TRUE(post_json("/api/roles/load", {{"role", "default"}, {"model", MODEL}})) << service_->output();
      if (turn_chat_ && !expected_.chats[*turn_chat_].exists.allows(false)) {
        ASSERT_TRUE(post_json("/api/chats/load", {{"id", *turn_chat_}})) << service_->output();
      }
      std::atomic<bool> stop{false};
      std::vector<std::thread> clients;
      for (std::size_t w = 0; w < writers.size(); ++w)
        clients.emplace_back([&, w, seed = static_cast<unsigned>(rng_())] {
          std::mt19937 rng(seed);
          for (int k = 0; !stop; ++k)
            if (!writers[w](rng, n * 100000 + k)) break;
        });
      std::this_thread::sleep_for(std::chrono::milliseconds(30 + rng_() % 400));
      const std::string output = service_->output();
      kill_service();
      stop = true;
      for (std::thread& t : clients) t.join();
      EXPECT_EQ(output.find("could not be read"), std::string::npos) << output;
    }
    ++figures_.kills;
    ++n;
    check_folder();
  }
  start();
  ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
  check_temporaries();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::cout << "[crash safety] seed " << seed_ << ": " << figures_.kills << " kills (" << figures_.startup_kills
            << " during start-up), " << figures_.writes_confirmed << " writes confirmed, " << figures_.writes_cut
            << " cut by a kill, at most " << figures_.max_temporaries << " temporary file(s) after a start, "
            << seconds << " s\n";
}

}  // namespace
}  // namespace quorvel::test
