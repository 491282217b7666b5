// A window's Stop and Delete through the real executable: a streamed turn
// whose client walks away ends at once and keeps what was shown, and a
// chat deleted while its turn runs stays deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_probe.h"
#include "support/open_connection.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

const fs::path TEST_MODELS = QUORVEL_TEST_MODELS_DIR;
const std::string MODEL = "tiny-dense.gguf";
const std::string PIECE_LINE = "\"done\": false";

// Long enough that an answer run to its end takes many seconds even on the
// tiny model; every case here stops it early.
constexpr int LONG_ANSWER = 16000;

std::string streamed_turn(int port, const std::string& prompt, int max_tokens) {
  const std::string body =
      json{{"prompt", prompt}, {"stream", true}, {"max_tokens", max_tokens}, {"temperature", 0}}.dump();
  return "POST /api/generate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The text of the NDJSON pieces in a raw chunked answer, in order.
std::string pieces_text(const std::string& raw) {
  std::string text;
  for (std::size_t at = raw.find("{\"token\""); at != std::string::npos; at = raw.find("{\"token\"", at + 1)) {
    const std::size_t end = raw.find('\n', at);
    if (end == std::string::npos) break;
    const json line = json::parse(raw.substr(at, end - at), nullptr, false);
    if (line.is_object() && line.value("done", true) == false) text += line.value("token", "");
  }
  return text;
}

class TurnAbort : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path models = home_ / "models";
    fs::create_directories(models);
    fs::copy_file(TEST_MODELS / MODEL, models / MODEL);
    fs::create_directories(home_ / "data");
    write_text(home_ / "data" / "config.json",
               json{{"models_dir", models.string()}, {"context_size", 20480}, {"away_mode", false}}.dump(2));
    port_ = free_port();
    service_ = std::make_unique<ServiceProcess>(QUORVEL_EXE, std::vector<std::string>{"--server"},
                                                service_env(home_, port_));
    ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
    ASSERT_EQ(post("/api/load", {{"model", MODEL}})["status"], "loaded") << service_->output();
  }

  json post(const std::string& target, const json& body) {
    return json::parse(request(port_, "POST", target, "", body.dump()).body, nullptr, false);
  }
  json chats() { return json::parse(request(port_, "GET", "/api/chats").body, nullptr, false); }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(TurnAbort, AStreamLeftByItsClientEndsAtOnceAndKeepsWhatWasShown) {
  OpenConnection first(port_, streamed_turn(port_, "Tell me a very long story", LONG_ANSWER));
  ASSERT_TRUE(first.read_until(PIECE_LINE, 2)) << first.received();
  const std::string shown = pieces_text(first.received());
  first.close();

  // The role is free for the next turn straight away. A turn left running
  // would hold it for its whole answer, a minute and more; the bound leaves
  // room for a machine busy with other tests.
  const Clock::time_point asked = Clock::now();
  OpenConnection second(port_, streamed_turn(port_, "Shorter, please", 4));
  ASSERT_TRUE(second.read_until(PIECE_LINE, 1, std::chrono::seconds(120))) << second.received();
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(15));
  second.read_to_end();

  const json id = chats()["current"];
  ASSERT_TRUE(id.is_string());
  const json chat = post("/api/chats/load", {{"id", id}});
  ASSERT_EQ(chat["messages"].size(), 4u) << chat.dump();
  const std::string kept = chat["messages"][1]["content"];
  EXPECT_EQ(kept.substr(0, shown.size()), shown);
  EXPECT_FALSE(kept.empty());
}

TEST_F(TurnAbort, AChatDeletedDuringItsTurnStaysDeleted) {
  ASSERT_EQ(post("/api/generate", {{"prompt", "Hello"}, {"max_tokens", 2}})["done"], true);
  const json id = chats()["current"];
  ASSERT_TRUE(id.is_string());

  OpenConnection turn(port_, streamed_turn(port_, "Now something long", LONG_ANSWER));
  ASSERT_TRUE(turn.read_until(PIECE_LINE, 2)) << turn.received();
  std::thread reader([&] { turn.read_to_end(); });

  const HttpAnswer deleted = request(port_, "POST", "/api/chats/delete", "", json{{"id", id}}.dump());
  reader.join();
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  std::size_t lines = 0;
  for (std::size_t at = turn.received().find(PIECE_LINE); at != std::string::npos;
       at = turn.received().find(PIECE_LINE, at + 1))
    ++lines;
  EXPECT_LT(lines, LONG_ANSWER / 2u) << "the turn ran on after the delete";

  const json list = chats();
  EXPECT_EQ(list["current"], nullptr);
  for (const json& c : list["chats"]) EXPECT_NE(c["id"], id);
  EXPECT_FALSE(fs::exists(home_ / "data" / "chats" / (id.get<std::string>() + ".json")));
}

}  // namespace
}  // namespace quorvel::test
