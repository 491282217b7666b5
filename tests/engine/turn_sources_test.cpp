// What an interactive turn takes from the engine's turn sources: the saved
// facts in its system text, a recalled chat in its messages, a web search
// that answers in its place, and a hosted model that answers without any
// local model. Fake sources record what they were asked; a scripted backend
// records the prompt the local model was given.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/quorvel_engine.h"
#include "engine/turn_sources.h"
#include "engine_fixture.h"
#include "persistence/chat_store.h"
#include "persistence/store.h"
#include "scripted_backend.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::ordered_json;
using runtime::GenerateRequest;
using runtime::Message;

constexpr const char* MODEL = "tiny-dense.gguf";
constexpr const char* OFFLINE = "You don't have live web access right now";
constexpr const char* SEARCH_LINE = "SEARCH: <query>";

// Answers with the pieces it is given; records what it was asked.
class FakeHosted : public HostedModel {
 public:
  std::vector<std::string> pieces;
  std::string system;
  std::vector<Message> messages;
  bool given_stops = false;

  void stream(const std::string& s, const std::vector<Message>& m, const GenerateRequest& r, const Emit& emit) override {
    system = s;
    messages = m;
    given_stops = r.stop.has_value();
    for (const std::string& p : pieces)
      if (emit(p)) return;
  }
  std::string complete(const std::string& s, const std::vector<Message>& m, const GenerateRequest& r) override {
    system = s;
    messages = m;
    given_stops = r.stop.has_value();
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
};

class FakeSources : public TurnSources {
 public:
  std::vector<std::string> facts;           // offered for every scope
  std::optional<Recall> recall;             // answered for every message
  bool recall_throws = false;
  int recall_asked = 0;
  bool web = false;                         // web_search_available()
  std::optional<std::string> searched;      // answer_with_search()'s answer, after its note
  int search_asked = 0;
  std::shared_ptr<FakeHosted> hosted;

  MemoryLister saved_memory() override {
    if (facts.empty()) return {};
    return [this](const std::string&) {
      std::vector<json> entries;
      for (const std::string& f : facts) entries.push_back(json{{"text", f}});
      return entries;
    };
  }
  std::optional<Recall> find_recall(const std::string&) override {
    ++recall_asked;
    if (recall_throws) throw std::runtime_error("index unreadable");
    return recall;
  }
  bool web_search_available() override { return web; }
  std::optional<std::string> answer_with_search(const SearchTurn& turn) override {
    ++search_asked;
    if (!searched) return std::nullopt;
    turn.send("[searching] ");
    const std::string answer = turn.pass(turn.system + "\nRESULTS", turn.messages, turn.send);
    return *searched + answer;
  }
  std::shared_ptr<HostedModel> hosted_model() override { return hosted; }
};

// What a stream callback received, in order.
struct Received {
  std::string text;
  int done_calls = 0;
  runtime::StreamCallback callback() {
    return [this](std::string_view piece, bool done) {
      done_calls += done ? 1 : 0;
      text.append(piece);
      return false;
    };
  }
};

GenerateRequest turn(const std::string& prompt, bool stream = true) {
  GenerateRequest r;
  r.model = MODEL;
  r.prompt = prompt;
  r.stream = stream;
  r.max_tokens = 8;
  return r;
}

class TurnSourcesTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    add_model("tiny-dense", MODEL);
    script_.pieces = {"Hello ", "there"};
    options_.make_backend = [this] { return std::make_unique<ScriptedBackend>(script_); };
    options_.turn_sources = sources_;
  }

  QuorvelEngine& engine(bool load = true) {
    engine_ = std::make_unique<QuorvelEngine>(options_);
    if (load) {
      EXPECT_TRUE(engine_->load_model(MODEL)) << engine_->last_load_error();
    }
    return *engine_;
  }

  std::vector<Message> history() { return engine_->roles().front()->conversation().messages(); }

  Script script_;
  std::shared_ptr<FakeSources> sources_ = std::make_shared<FakeSources>();
  std::unique_ptr<QuorvelEngine> engine_;
};

TEST_F(TurnSourcesTest, SavedFactsGoIntoTheSystemTextOfInteractiveTurnsOnly) {
  sources_->facts = {"The user's cat is called Miso."};
  QuorvelEngine& e = engine();
  e.generate(turn("What is my cat called?"));
  EXPECT_NE(script_.prompt.find("- The user's cat is called Miso."), std::string::npos) << script_.prompt;

  GenerateRequest api = turn("What is my cat called?");
  api.stateless = true;
  api.role = "api";
  ASSERT_TRUE(e.load_role("api", MODEL)["ok"]);
  e.generate(api);
  EXPECT_EQ(script_.prompt.find("Miso"), std::string::npos) << script_.prompt;
}

// Without sources of its own the engine gives the model the memory store's
// facts: the role's own and the default scope's, never another role's; a
// memory file it cannot read leaves them out and the turn goes on.
TEST_F(TurnSourcesTest, TheDefaultSourcesOfferTheMemoryStoresFacts) {
  options_.turn_sources = nullptr;
  quorvel::test::write_text(store::MEMORY(), R"({"entries": [
    {"id": "a", "text": "Default fact", "scope": "quorvel", "created": 1.0},
    {"id": "b", "text": "Coder fact", "scope": "ombry:coder", "created": 2.0},
    {"id": "c", "text": "Writer fact", "scope": "ombry:writer", "created": 3.0}]})");
  QuorvelEngine& e = engine();
  e.generate(turn("Hi"));
  EXPECT_NE(script_.prompt.find("- Default fact"), std::string::npos) << script_.prompt;
  EXPECT_EQ(script_.prompt.find("Coder fact"), std::string::npos) << script_.prompt;

  ASSERT_TRUE(e.load_role("coder", MODEL)["ok"]);
  GenerateRequest coder = turn("Hi");
  coder.role = "coder";
  e.generate(coder);
  EXPECT_NE(script_.prompt.find("- Coder fact"), std::string::npos) << script_.prompt;
  EXPECT_NE(script_.prompt.find("- Default fact"), std::string::npos) << script_.prompt;
  EXPECT_EQ(script_.prompt.find("Writer fact"), std::string::npos) << script_.prompt;

  std::filesystem::remove(store::MEMORY());
  std::filesystem::create_directory(store::MEMORY());
  testing::internal::CaptureStdout();
  const GenerateResponse answer = e.generate(turn("Hi"));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(answer.response, "Hello there");
  EXPECT_EQ(script_.prompt.find("Default fact"), std::string::npos);
  EXPECT_NE(printed.find("[Quorvel] saved memory left out of this turn: memory.json could not be read"),
            std::string::npos)
      << printed;
}

TEST_F(TurnSourcesTest, ARecalledChatIsAnnouncedAndGivenToTheModelButNeverKept) {
  // The hosted model shows exactly the system text and messages of the pass.
  sources_->hosted = std::make_shared<FakeHosted>();
  sources_->hosted->pieces = {"Hello there"};
  struct Case {
    const char* what;
    bool matched;
    bool throws;
    std::string note;  // what the client sees before the answer
  };
  const std::vector<Case> cases = {
      {"matched", true, false, "\U0001F4C2 Reading your \"Trip\" chat\u2026\n\n"},
      {"not matched", false, false, "\U0001F4C2 Looking for a chat named \"trip\"\u2026\n\n"},
      {"failing", false, true, ""},
  };
  const std::string question = "What did we decide in my trip chat?";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sources_->recall = Recall{"trip", c.matched, c.matched ? "Trip" : "trip", c.matched ? 4u : 0u, "RECALL-BLOCK"};
    sources_->recall_throws = c.throws;
    QuorvelEngine& e = engine(false);
    Received got;
    const GenerateResponse out = e.generate(turn(question), got.callback());

    EXPECT_EQ(out.response, "Hello there");
    EXPECT_EQ(got.text, c.note + out.response);
    const std::string& system = sources_->hosted->system;
    const std::vector<Message>& seen = sources_->hosted->messages;
    // A matched chat comes as a message of its own before the question with
    // the model's acknowledgement; a notice that none matched ends the
    // system text.
    const bool in_system = system.size() >= 14 && system.compare(system.size() - 14, 14, "\n\nRECALL-BLOCK") == 0;
    EXPECT_EQ(in_system, !c.matched && !c.throws) << system;
    if (c.matched) {
      ASSERT_EQ(seen.size(), 3u);
      EXPECT_EQ(seen[0].content, "RECALL-BLOCK");
      EXPECT_EQ(seen[1].role, "assistant");
    } else {
      EXPECT_EQ(seen.size(), 1u);
    }
    EXPECT_NE(seen.back().content.find(question), std::string::npos);
    const std::vector<Message> kept = history();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].content, question);
    EXPECT_EQ(kept[1].content, "Hello there");
  }

  // Continuing an answer looks for no earlier chat.
  sources_->recall_asked = 0;
  GenerateRequest more = turn("go on");
  more.continue_last = true;
  engine_->generate(more);
  EXPECT_EQ(sources_->recall_asked, 0);
}

TEST_F(TurnSourcesTest, AWebSearchAnswersStreamingTurnsWhenTheSwitchIsOnAndSearchingIsPossible) {
  struct Case {
    const char* what;
    bool web;
    bool internet;
    bool stream;
    bool recall;
    bool searches;
  };
  const std::vector<Case> cases = {
      {"searching", true, true, true, false, true},
      {"switch off", true, false, true, false, false},
      {"no search available", false, true, true, false, false},
      {"whole answer", true, true, false, false, false},
      {"a recalled chat", true, true, true, true, false},
  };
  sources_->searched = "From the web: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sources_->web = c.web;
    sources_->search_asked = 0;
    sources_->recall = c.recall ? std::optional<Recall>(Recall{"x", false, "x", 0, "NO SUCH CHAT"}) : std::nullopt;
    store::set("internet_enabled", c.internet);
    QuorvelEngine& e = engine();
    Received got;
    const GenerateResponse out = e.generate(turn("latest news", c.stream), got.callback());

    EXPECT_EQ(sources_->search_asked, c.searches ? 1 : 0);
    const bool told_to_search = c.web && c.internet;
    EXPECT_EQ(script_.prompt.find(SEARCH_LINE) != std::string::npos, told_to_search) << script_.prompt;
    EXPECT_EQ(script_.prompt.find(OFFLINE) != std::string::npos, !told_to_search);
    if (c.searches) {
      // The pass ran on the search's own system text; its note is shown, not kept.
      EXPECT_NE(script_.prompt.find("RESULTS"), std::string::npos);
      EXPECT_EQ(out.response, "From the web: Hello there");
      EXPECT_EQ(got.text, "[searching] Hello there");
      EXPECT_EQ(got.done_calls, 1);
      EXPECT_EQ(history().back().content, out.response);
    }
  }
}

TEST_F(TurnSourcesTest, AHostedModelAnswersEveryTurnWithoutALocalModel) {
  sources_->hosted = std::make_shared<FakeHosted>();
  sources_->hosted->pieces = {"<think>plan</think>", "Sunny", "<|im_end|>", " later"};
  store::set("reasoning", "shown");
  QuorvelEngine& e = engine(false);

  struct Case {
    const char* what;
    bool stream;
    bool stateless;
  };
  for (const Case& c : {Case{"streamed", true, false}, Case{"whole", false, false}, Case{"stateless", true, true}}) {
    SCOPED_TRACE(c.what);
    GenerateRequest r = turn("Weather?", c.stream);
    r.stateless = c.stateless;
    r.system = "Be brief.";
    Received got;
    const GenerateResponse out = e.generate(r, got.callback());
    // Its reasoning is never shown, it ends its own turn (no local marker
    // cuts it) and no stop markers are written for it.
    EXPECT_EQ(out.response, "Sunny<|im_end|> later");
    EXPECT_FALSE(sources_->hosted->given_stops);
    EXPECT_NE(sources_->hosted->messages.back().content.find("Weather?"), std::string::npos);
    EXPECT_NE(sources_->hosted->system.find("Be brief."), std::string::npos);
  }
  EXPECT_EQ(script_.started.load(), 0);
  // The interactive turns were kept; the chat names no model.
  const std::vector<Message> kept = history();
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ((*store::load_chat(*e.current_chat_id()))["model"], "");
}

}  // namespace
}  // namespace quorvel::engine::test
