// What stops, times and reports a turn from outside it: a client that goes
// away, a delete of the chat being written, the wait for a busy role, a stop
// marker on the last allowed token, the memory figure of the status record,
// and an offload benchmark racing an unload. A scripted backend makes every
// step of a turn happen when the test says.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/quorvel_engine.h"
#include "engine_fixture.h"
#include "persistence/chat_store.h"
#include "scripted_backend.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using runtime::GenerateRequest;

constexpr const char* MODEL = "tiny-dense.gguf";

GenerateRequest turn(const std::string& prompt, int max_tokens) {
  GenerateRequest r;
  r.model = MODEL;
  r.prompt = prompt;
  r.stream = true;
  r.max_tokens = max_tokens;
  return r;
}

// Waits until `ready` holds; false after a generous time.
template <typename F>
bool wait_for(F ready) {
  for (int i = 0; i < 2000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class TurnControl : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    add_model("tiny-dense", MODEL);
    options_.make_backend = [this] { return std::make_unique<ScriptedBackend>(script_); };
  }

  QuorvelEngine& engine(const std::string& edition = "cpu") {
    options_.edition = edition;
    engine_ = std::make_unique<QuorvelEngine>(options_);
    EXPECT_TRUE(engine_->load_model(MODEL)) << engine_->last_load_error();
    return *engine_;
  }

  RoleInstance& role(const std::string& name = "default") {
    for (RoleInstance* r : engine_->roles()) {
      if (r->role() == name) return *r;
    }
    throw std::logic_error("no role " + name);
  }

  Script script_;
  std::unique_ptr<QuorvelEngine> engine_;
};

TEST_F(TurnControl, AClientThatGoesAwayStopsTheTurnWhichKeepsWhatItReceived) {
  script_.pieces = words(1000);
  QuorvelEngine& e = engine();
  std::vector<std::string> received;
  int done_calls = 0;
  const GenerateResponse out = e.generate(turn("Tell a long story", 1000), [&](std::string_view piece, bool done) {
    if (done) {
      ++done_calls;
      return false;
    }
    if (received.size() == 3) return true;  // gone: this piece never arrives
    received.emplace_back(piece);
    return false;
  });

  EXPECT_EQ(script_.produced, 4);
  EXPECT_EQ(done_calls, 0);
  EXPECT_EQ(out.response, "w0 w1 w2 ");
  ASSERT_EQ(role().conversation().size(), 2u);
  EXPECT_EQ(role().conversation().messages().back().content, "w0 w1 w2 ");
  const std::optional<json> chat = store::load_chat(*e.current_chat_id());
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["messages"].back()["content"], "w0 w1 w2 ");
}

TEST_F(TurnControl, WhileReasoningIsHiddenTheClientIsAskedWhetherItIsStillThere) {
  script_.pieces = {"<think>"};
  for (const std::string& w : words(1000)) script_.pieces.push_back(w);  // never closed: nothing to show
  script_.per_piece = 2ms;
  QuorvelEngine& e = engine();
  int probes = 0;
  const GenerateResponse out = e.generate(turn("Think hard", 2000), [&](std::string_view piece, bool done) {
    EXPECT_TRUE(piece.empty());
    if (done) return false;
    return ++probes == 2;  // gone by the second question
  });
  EXPECT_EQ(probes, 2);
  EXPECT_LT(script_.produced, 1000);
  EXPECT_EQ(out.response, "");
}

TEST_F(TurnControl, DeletingTheChatBeingWrittenStopsItsTurnAndNothingBringsItBack) {
  script_.pieces = words(1000);
  QuorvelEngine& e = engine();
  e.generate(turn("First question", 2));
  const std::string id = *e.current_chat_id();

  for (bool stream : {true, false}) {
    e.load_chat(id);
    script_.per_piece = 5ms;  // 5 s for the whole answer
    GenerateRequest r = turn("Second question", 1000);
    r.stream = stream;
    const int before = script_.started;
    std::future<GenerateResponse> running = std::async(std::launch::async, [&] { return e.generate(r); });
    ASSERT_TRUE(wait_for([&] { return script_.started > before && script_.produced >= 2; }));

    EXPECT_TRUE(e.delete_chat(id));
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    running.get();
    EXPECT_LT(script_.produced, 1000) << (stream ? "streamed" : "whole");
    EXPECT_FALSE(store::load_chat(id)) << (stream ? "streamed" : "whole");
    EXPECT_FALSE(e.current_chat_id());
    EXPECT_EQ(role().conversation().size(), 0u);
    script_.per_piece = 0ms;
    e.generate(turn("Again", 2));  // the stop request is over: this turn runs
    EXPECT_EQ(script_.produced, 2);
    EXPECT_NE(e.current_chat_id(), id);
    store::save_chat(id, json::array({{{"role", "user"}, {"content", "x"}}}), "again", MODEL, "quorvel");
  }
  EXPECT_FALSE(e.delete_chat("0123456789abcdef0123456789abcdef"));
}

TEST_F(TurnControl, TheTurnTimeIncludesTheWaitForABusyRole) {
  script_.pieces = words(2);
  QuorvelEngine& e = engine();
  std::future<GenerateResponse> waiting;
  {
    std::lock_guard busy(role().lock());
    waiting = std::async(std::launch::async, [&] { return e.generate(turn("Hello", 2)); });
    std::this_thread::sleep_for(300ms);
  }
  // The turn may enter the engine a little after the lock was taken; a
  // figure that left the wait out would be a few milliseconds.
  EXPECT_GE(waiting.get().ms, 250.0);
}

TEST_F(TurnControl, AStopMarkerOnTheLastAllowedTokenEndsWithStop) {
  // The built-in ChatML layout of the model name stops at "<|im_end|>".
  struct Case {
    std::vector<std::string> pieces;
    int max_tokens;
    std::string reason;
  } cases[] = {
      {{"a", "b", "<|im_end|>"}, 3, "stop"},
      {{"a", "b", "<|im_end|>"}, 5, "stop"},
      {{"a", "b", "c", "d"}, 3, "length"},
      {{"a", "b"}, 5, "stop"},
  };
  QuorvelEngine& e = engine();
  for (const Case& c : cases) {
    script_.pieces = c.pieces;
    GenerateRequest r = turn("Hi", c.max_tokens);
    r.model = "qwen-chat.gguf";
    r.stateless = true;
    r.role = "api";
    ASSERT_TRUE(e.load_role("api", MODEL)["ok"]);
    const GenerateResponse out = e.generate(r);
    EXPECT_EQ(out.stop_reason, c.reason) << c.pieces.size() << " pieces, max " << c.max_tokens;
  }
}

TEST_F(TurnControl, TheStatusRecordSumsTheMemoryOfEveryLoadedRole) {
  QuorvelEngine& e = engine();
  EXPECT_EQ(e.system_info()["ram_mb"], RAM_MB);
  ASSERT_TRUE(e.load_role("coder", MODEL)["ok"]);
  EXPECT_EQ(e.system_info()["ram_mb"], 2 * RAM_MB);
  e.unload_role("coder");
  EXPECT_EQ(e.system_info()["ram_mb"], RAM_MB);

  // A busy role is not waited for: its last figure counts.
  std::lock_guard busy(role().lock());
  std::future<json> info = std::async(std::launch::async, [&] { return e.system_info(); });
  ASSERT_EQ(info.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(info.get()["ram_mb"], RAM_MB);
}

TEST_F(TurnControl, AnOffloadBenchmarkWaitingForTheRoleDoesNotReloadAModelUnloadedMeanwhile) {
  script_.pieces = words(4);
  QuorvelEngine& e = engine("cuda12");
  std::future<json> bench;
  {
    std::lock_guard busy(role().lock());
    bench = std::async(std::launch::async, [&] { return e.benchmark_offload(); });
    std::this_thread::sleep_for(300ms);
    e.unload_model();
  }
  ASSERT_EQ(bench.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(bench.get(), (json{{"ok", false}, {"error", "Load a model first."}}));
  EXPECT_FALSE(e.loaded_model());
}

}  // namespace
}  // namespace quorvel::engine::test
