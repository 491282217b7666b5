// Turns answered from the web, through the real turn over a scripted
// backend with a search the test scripts: the model's first answer held
// back until it shows whether it wants a search, the model stopped when it
// does, the notes the client sees, the pass that answers from the results,
// and what is kept of it all.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/quorvel_engine.h"
#include "engine/roles.h"
#include "engine/search_loop.h"
#include "engine/search_prompt.h"
#include "engine_fixture.h"
#include "persistence/chat_store.h"
#include "scripted_backend.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::ordered_json;
using runtime::GenerateRequest;
using search::FetchedPage;
using search::SearchResult;

constexpr const char* MODEL = "tiny-dense.gguf";
constexpr const char* READING = "\U0001F4D6 Reading the top results\u2026\n\n";

std::string searching(const std::string& query) { return "\U0001F50D Searching the web: \"" + query + "\"\n\n"; }

// A search that answers as the test says and records what it was asked.
struct FakeSearch {
  bool ready = true;
  std::vector<SearchResult> results = {{"Met Office", "https://met.example/london", "Sunny, 21 C"},
                                       {"BBC Weather", "https://bbc.example/london", "Sunny spells"}};
  std::vector<FetchedPage> pages = {{"Met Office", "https://met.example/london", "London: sunny, 21 C today."}};
  std::function<void()> fail;  // throws in place of the provider when set
  std::vector<std::string> queries;
  std::size_t max_results = 0;
  std::size_t pages_asked = 0;
  int fetches = 0;
  int first_pass_pieces = -1;  // pieces the model had produced when the search ran

  Searcher searcher(Script& script) {
    return {[this] { return ready; },
            [this, &script](const std::string& query, std::size_t n) {
              queries.push_back(query);
              max_results = n;
              first_pass_pieces = script.produced;
              if (fail) fail();
              return results;
            },
            [this](const std::vector<SearchResult>&, std::size_t k) {
              ++fetches;
              pages_asked = k;
              return pages;
            }};
  }
};

// Sources that answer with the real search loop over a fake search.
class SearchSources : public TurnSources {
 public:
  Searcher searcher;
  MemoryLister saved_memory() override { return {}; }
  std::optional<Recall> find_recall(const std::string&) override { return std::nullopt; }
  bool web_search_available() override { return true; }
  std::optional<std::string> answer_with_search(const SearchTurn& turn) override {
    return run_search_loop(turn, searcher);
  }
  std::shared_ptr<HostedModel> hosted_model() override { return nullptr; }
};

// What a stream callback received: each piece with the number of pieces the
// model had produced by then.
struct Received {
  std::vector<std::pair<std::string, int>> pieces;
  int done_calls = 0;
  int gone_after = -1;  // answers true (client gone) from this many pieces on; -1 never
  const Script* script = nullptr;

  runtime::StreamCallback callback(const Script& s) {
    script = &s;
    return [this](std::string_view piece, bool done) {
      if (done) {
        ++done_calls;
        return false;
      }
      if (!piece.empty()) pieces.emplace_back(piece, script->produced.load());
      return gone_after >= 0 && static_cast<int>(pieces.size()) >= gone_after;
    };
  }
  std::string text() const {
    std::string all;
    for (const auto& p : pieces) all += p.first;
    return all;
  }
};

GenerateRequest turn(const std::string& prompt, bool stream = true) {
  GenerateRequest r;
  r.model = MODEL;
  r.prompt = prompt;
  r.stream = stream;
  r.max_tokens = 64;
  return r;
}

class SearchLoopTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    add_model("tiny-dense", MODEL);
    script_.pieces = {"It is ", "sunny."};
    options_.make_backend = [this] { return std::make_unique<ScriptedBackend>(script_); };
    options_.turn_sources = sources_;
    store::set("internet_enabled", true);
  }

  // A fresh engine with the model loaded, searching with `search`.
  QuorvelEngine& engine(FakeSearch& search) {
    sources_->searcher = search.searcher(script_);
    script_.started = 0;
    engine_ = std::make_unique<QuorvelEngine>(options_);
    EXPECT_TRUE(engine_->load_model(MODEL)) << engine_->last_load_error();
    return *engine_;
  }

  // The answer the chat file keeps for the last turn.
  std::string saved_answer() {
    const std::optional<json> chat = store::load_chat(*engine_->current_chat_id());
    return chat ? (*chat)["messages"].back()["content"].get<std::string>() : "(no chat)";
  }
  std::string kept_answer() { return engine_->roles().front()->conversation().messages().back().content; }

  Script script_;
  std::shared_ptr<SearchSources> sources_ = std::make_shared<SearchSources>();
  std::unique_ptr<QuorvelEngine> engine_;
};

TEST_F(SearchLoopTest, AFirstAnswerIsHeldUntilItsFirstLineOr120CharactersThenStreams) {
  std::vector<std::string> long_answer = words(40);
  // "w0 " to "w9 " are 3 characters, the rest 4: the 33rd piece passes 120.
  std::string first_122;
  for (int i = 0; i < 33; ++i) first_122 += long_answer[i];
  std::vector<std::pair<std::string, int>> long_received = {{first_122, 33}};
  for (int i = 33; i < 40; ++i) long_received.emplace_back(long_answer[i], i + 1);

  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::pair<std::string, int>> received;
  };
  const std::vector<Case> cases = {
      {"a line break", {"Paris ", "is the ", "capital.\n", "It is big."},
       {{"Paris is the capital.\n", 3}, {"It is big.", 4}}},
      {"120 characters", long_answer, long_received},
      {"a short answer, at its end", {"Yes", "."}, {{"Yes.", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSearch search;
    script_.pieces = c.pieces;
    QuorvelEngine& e = engine(search);
    Received got;
    const GenerateResponse out = e.generate(turn("What is the capital of France?"), got.callback(script_));

    EXPECT_EQ(got.pieces, c.received);
    EXPECT_EQ(got.done_calls, 1);
    EXPECT_EQ(out.response, got.text());
    EXPECT_EQ(kept_answer(), out.response);
    EXPECT_TRUE(search.queries.empty());
    EXPECT_EQ(script_.started.load(), 1);
  }
}

TEST_F(SearchLoopTest, ASearchLineStopsTheModelAndTheSecondPassAnswersFromTheResults) {
  struct Case {
    const char* what;
    std::vector<std::string> first_pass;
    int pieces_before_search;  // the model was stopped there
  };
  const std::vector<Case> cases = {
      {"the query on the line", {"SEARCH: London", " weather", "\n", "never produced"}, 3},
      {"the query on the next line", {"SEARCH:", "\n", "London ", "weather", "\n", "never produced"}, 5},
      {"after hidden reasoning", {"<think>need data</think>", "SEARCH: \"London weather\""}, 2},
  };
  store::set("system_prompt", "Talk like a pirate.");
  const std::string question = "Should I take an umbrella in London?";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSearch search;
    script_.passes = {c.first_pass};
    QuorvelEngine& e = engine(search);
    Received got;
    const GenerateResponse out = e.generate(turn(question), got.callback(script_));

    EXPECT_EQ(search.queries, std::vector<std::string>{"London weather"});
    EXPECT_EQ(search.first_pass_pieces, c.pieces_before_search);
    EXPECT_EQ(search.max_results, 5u);
    EXPECT_EQ(search.pages_asked, 3u);
    EXPECT_EQ(script_.started.load(), 2);
    EXPECT_EQ(got.text(), searching("London weather") + READING + "It is sunny.");
    EXPECT_EQ(got.done_calls, 1);
    // The notes are shown, never kept.
    EXPECT_EQ(out.response, "It is sunny.");
    EXPECT_EQ(kept_answer(), "It is sunny.");
    EXPECT_EQ(saved_answer(), "It is sunny.");
    // The second pass: the built-in system prompt and the results over the
    // turn's messages; not the user's system prompt nor the search
    // instructions.
    const std::string& prompt = script_.prompt;
    const std::string system = std::string(SYSTEM_PROMPT) + "\n\n" +
                               format_results_for_prompt("London weather", search.results, search.pages,
                                                         SearchFailure::None);
    EXPECT_NE(prompt.find(system), std::string::npos) << prompt;
    EXPECT_NE(prompt.find(question), std::string::npos);
    EXPECT_EQ(prompt.find("pirate"), std::string::npos);
    EXPECT_EQ(prompt.find("SEARCH: <query>"), std::string::npos);
  }
}

TEST_F(SearchLoopTest, ALiveDataQuestionIsSearchedWithoutAskingTheModel) {
  FakeSearch search;
  QuorvelEngine& e = engine(search);
  Received got;
  const GenerateResponse out = e.generate(turn("What's the weather in Paris right now?"), got.callback(script_));

  EXPECT_EQ(search.queries, std::vector<std::string>{"What's the weather in Paris right now"});
  EXPECT_EQ(search.first_pass_pieces, 0);
  EXPECT_EQ(script_.started.load(), 1);
  EXPECT_EQ(got.text(), searching("What's the weather in Paris right now") + READING + "It is sunny.");
  EXPECT_EQ(out.response, "It is sunny.");
}

TEST_F(SearchLoopTest, AFailedSearchBecomesAnInstructionToTheAnsweringPass) {
  struct Case {
    const char* what;
    bool ready;
    std::function<void()> fail;
    bool no_results;
    SearchFailure told;
    std::string notes;    // what the client sees before the answer
    std::string printed;  // on the console
  };
  const std::string query = "weather in Oslo";
  const std::vector<Case> cases = {
      {"no key set: nothing is sent", false, nullptr, false, SearchFailure::NoKey, "", ""},
      {"no key after all", true, [] { throw search::SearchNoKey("no key"); }, false, SearchFailure::NoKey,
       searching(query), ""},
      {"key rejected", true, [] { throw search::SearchAuthError("HTTP 401"); }, false, SearchFailure::Auth,
       searching(query), ""},
      {"quota", true, [] { throw search::SearchQuota("HTTP 429"); }, false, SearchFailure::Quota, searching(query),
       ""},
      {"any other failure", true, [] { throw std::runtime_error("connection refused"); }, false,
       SearchFailure::Failed, searching(query), "[Quorvel] web_search failed: connection refused\n"},
      {"no results", true, nullptr, true, SearchFailure::None, searching(query), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSearch search;
    search.ready = c.ready;
    search.fail = c.fail;
    if (c.no_results) search.results.clear();
    QuorvelEngine& e = engine(search);
    Received got;
    testing::internal::CaptureStdout();
    const GenerateResponse out = e.generate(turn("weather in Oslo?"), got.callback(script_));
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_EQ(search.queries.size(), c.ready ? 1u : 0u);
    EXPECT_EQ(search.fetches, 0);
    EXPECT_EQ(got.text(), c.notes + "It is sunny.");
    EXPECT_EQ(out.response, "It is sunny.");
    const std::string told = format_results_for_prompt(query, {}, {}, c.told);
    EXPECT_NE(script_.prompt.find(std::string(SYSTEM_PROMPT) + "\n\n" + told), std::string::npos) << script_.prompt;
    EXPECT_EQ(printed.find("web_search failed") != std::string::npos, !c.printed.empty()) << printed;
    if (!c.printed.empty()) {
      EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    }
  }
}

TEST_F(SearchLoopTest, TurnsThatAnswerWithoutSearching) {
  struct Case {
    const char* what;
    GenerateRequest request;
    std::vector<std::string> pieces;
    std::string answer;
  };
  GenerateRequest whole = turn("What's the weather in Paris right now?", false);
  GenerateRequest shown = turn("What is the capital of France?");
  shown.reasoning = "shown";
  const std::vector<Case> cases = {
      {"a whole answer", whole, {"SEARCH: Paris weather"}, "SEARCH: Paris weather"},
      // The shown reasoning comes first, so its first line is never a
      // search line, whatever the reasoning says.
      {"shown reasoning", shown, {"<think>", "\nSEARCH: x\n", "</think>", "Paris."},
       "<think>\nSEARCH: x\n</think>Paris."},
      {"a search line without a query", turn("What is the capital of France?"), {"SEARCH:"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSearch search;
    script_.pieces = c.pieces;
    QuorvelEngine& e = engine(search);
    Received got;
    const GenerateResponse out = e.generate(c.request, got.callback(script_));

    EXPECT_TRUE(search.queries.empty());
    EXPECT_EQ(script_.started.load(), 1);
    EXPECT_EQ(out.response, c.answer);
    EXPECT_EQ(kept_answer(), c.answer);
    if (c.request.stream) {
      EXPECT_EQ(got.text(), c.answer);
    }
  }
}

TEST_F(SearchLoopTest, AClientThatHasGoneStopsTheSearch) {
  FakeSearch search;
  QuorvelEngine& e = engine(search);
  Received got;
  got.gone_after = 1;
  const GenerateResponse out = e.generate(turn("What's the weather in Paris right now?"), got.callback(script_));

  EXPECT_EQ(got.text(), searching("What's the weather in Paris right now"));
  EXPECT_TRUE(search.queries.empty());
  EXPECT_EQ(script_.started.load(), 0);
  EXPECT_EQ(out.response, "");
}

// Deleting the chat being written asks its turn to stop, and waits for it:
// a search, which can take many seconds, is not begun.
TEST_F(SearchLoopTest, ATurnAskedToStopDoesNotGoOnToSearch) {
  FakeSearch search;
  script_.passes = {{"Paris."}, {"SEARCH: London weather", " today", "\n"}};
  QuorvelEngine& e = engine(search);
  e.generate(turn("What is the capital of France?"));
  const std::string id = *e.current_chat_id();

  script_.per_piece = std::chrono::milliseconds(200);
  std::future<GenerateResponse> running =
      std::async(std::launch::async, [&] { return e.generate(turn("Do I need an umbrella in London?")); });
  for (int i = 0; i < 2000 && !(script_.started == 2 && script_.produced >= 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(script_.produced.load(), 1);
  EXPECT_TRUE(e.delete_chat(id));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  running.get();
  EXPECT_TRUE(search.queries.empty());
  EXPECT_EQ(script_.started.load(), 2);
}

// The engine's own sources search with the user's provider; one that needs
// a key it does not have is not asked, and the model is told to ask the
// user for a key rather than that it has no web access.
TEST_F(SearchLoopTest, TheDefaultSourcesTellTheModelToAskForAMissingKey) {
  options_.turn_sources = nullptr;
  store::set("search_provider", "serper");
  FakeSearch unused;
  QuorvelEngine& e = engine(unused);
  Received got;
  e.generate(turn("What is the capital of France?"), got.callback(script_));
  EXPECT_NE(script_.prompt.find("SEARCH: <query>"), std::string::npos) << script_.prompt;

  e.generate(turn("What's the weather in Paris right now?"), got.callback(script_));
  const std::string no_key = format_results_for_prompt("", {}, {}, SearchFailure::NoKey);
  EXPECT_NE(script_.prompt.find(std::string(SYSTEM_PROMPT) + "\n\n" + no_key), std::string::npos) << script_.prompt;
  EXPECT_EQ(script_.started.load(), 2);
}

}  // namespace
}  // namespace quorvel::engine::test
