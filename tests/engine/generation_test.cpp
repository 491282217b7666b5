// Generation turns on a generated model: interactive turns that keep and
// save the conversation, stateless turns that leave nothing behind, and the
// history operations. The model's weights are random, so the tests look at
// the shape of what comes back (pieces, counts, history, chat files), never
// at its wording.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/quorvel_engine.h"
#include "engine/turn_failure.h"
#include "engine_fixture.h"
#include "persistence/chat_store.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::ordered_json;
using runtime::GenerateRequest;
using runtime::Message;

constexpr const char* MODEL = "tiny-dense.gguf";

// What a stream callback received, in order.
struct Stream {
  std::vector<std::string> pieces;
  int done_calls = 0;
  bool piece_after_done = false;
  int stop_after = -1;  // answer true (client gone) from this piece on; -1 never

  runtime::StreamCallback callback() {
    return [this](std::string_view piece, bool done) {
      if (done) {
        ++done_calls;
        EXPECT_TRUE(piece.empty());
        return false;
      }
      if (done_calls > 0) piece_after_done = true;
      pieces.emplace_back(piece);
      return stop_after >= 0 && static_cast<int>(pieces.size()) > stop_after;
    };
  }
  std::string text() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
  bool called() const { return !pieces.empty() || done_calls > 0; }
};

// A short greedy turn, so that a prompt always gives the same answer.
GenerateRequest turn(const std::string& prompt, bool stream = true) {
  GenerateRequest r;
  r.model = MODEL;
  r.prompt = prompt;
  r.stream = stream;
  r.temperature = 0.0;
  r.max_tokens = 8;
  return r;
}

std::vector<std::string> chat_files() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store::CHATS_DIR())) names.push_back(e.path().filename().string());
  return names;
}

json as_json(const std::vector<Message>& history) {
  json out = json::array();
  for (const Message& m : history) out.push_back({{"role", m.role}, {"content", m.content}});
  return out;
}

bool is_chat_id(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class Generation : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    add_model("tiny-dense", MODEL);
  }

  // An engine; with the test model loaded in the default role unless told not to.
  QuorvelEngine& engine(bool load = true) {
    engine_ = std::make_unique<QuorvelEngine>(options_);
    if (load) {
      EXPECT_TRUE(engine_->load_model(MODEL)) << engine_->last_load_error();
    }
    return *engine_;
  }

  RoleInstance& role(const std::string& name = "default") {
    for (RoleInstance* r : engine_->roles()) {
      if (r->role() == name) return *r;
    }
    throw std::logic_error("no role " + name);
  }

  // The default role's conversation as it stands.
  std::vector<Message> history() { return role().conversation().messages(); }

  // Makes `messages` the default role's conversation, through a saved chat
  // as the window would.
  void set_history(const std::vector<Message>& messages) {
    const std::string id = store::new_chat_id();
    store::save_chat(id, as_json(messages), "set up", MODEL, "quorvel");
    ASSERT_TRUE(engine_->load_chat(id));
  }

  std::unique_ptr<QuorvelEngine> engine_;
};

TEST_F(Generation, WithoutAModelEveryKindOfTurnAnswersNoModelLoadedAtOnce) {
  QuorvelEngine& e = engine(false);
  for (bool stateless : {false, true}) {
    for (bool stream : {false, true}) {
      Stream s;
      GenerateRequest r = turn("Hello", stream);
      r.stateless = stateless;
      r.role = stateless ? "api" : "";
      const GenerateResponse out = e.generate(r, s.callback());
      EXPECT_EQ(json(out), (json{{"model", MODEL},
                                 {"response", "No model loaded"},
                                 {"done", true},
                                 {"tokens", 0},
                                 {"ms", 0.0},
                                 {"stop_reason", "stop"}}));
      EXPECT_FALSE(s.called());
    }
  }
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(chat_files().empty());
}

TEST_F(Generation, StreamedInteractiveTurnsAreKeptAndSavedAsOneChat) {
  QuorvelEngine& e = engine();
  Stream s;
  const std::string question = "  Which   rivers flow\nthrough the old town of our trip planning? Tell me more  ";
  const GenerateResponse first = e.generate(turn(question), s.callback());

  ASSERT_FALSE(s.pieces.empty());
  EXPECT_EQ(s.done_calls, 1);
  EXPECT_FALSE(s.piece_after_done);
  EXPECT_EQ(first.response, s.text());
  EXPECT_GT(first.tokens, 0);
  EXPECT_LE(first.tokens, 8);
  EXPECT_GT(first.ms, 0.0);
  EXPECT_EQ(first.stop_reason, "stop");

  // The history keeps the message as asked, without the date note.
  EXPECT_EQ(as_json(history()), (json::array({{{"role", "user"}, {"content", question}},
                                                   {{"role", "assistant"}, {"content", first.response}}})));
  const std::optional<std::string> id = e.current_chat_id();
  ASSERT_TRUE(id && is_chat_id(*id));
  std::optional<json> chat = store::load_chat(*id);
  ASSERT_TRUE(chat);
  EXPECT_EQ((*chat)["title"], "Which rivers flow through the old town of our tr\u2026");
  EXPECT_EQ((*chat)["model"], MODEL);
  EXPECT_EQ((*chat)["scope"], "quorvel");
  EXPECT_EQ((*chat)["messages"], as_json(history()));

  // The next turn continues the same chat, which keeps its title.
  const GenerateResponse second = e.generate(turn("And the bridges?"), Stream().callback());
  EXPECT_EQ(e.current_chat_id(), id);
  ASSERT_EQ(history().size(), 4u);
  EXPECT_EQ(history()[3].content, second.response);
  chat = store::load_chat(*id);
  EXPECT_EQ((*chat)["messages"], as_json(history()));
  EXPECT_EQ((*chat)["title"], "Which rivers flow through the old town of our tr\u2026");
  EXPECT_EQ(chat_files().size(), 1u);
}

TEST_F(Generation, OtherRolesSaveUnderTheirOwnScopeAndWholeAnswersAreNotStreamed) {
  QuorvelEngine& e = engine();
  ASSERT_TRUE(e.load_role("coder", MODEL)["ok"]);
  GenerateRequest r = turn("Write a loop", false);
  r.role = "coder";
  Stream s;
  const GenerateResponse out = e.generate(r, s.callback());
  EXPECT_FALSE(s.called());
  EXPECT_EQ(out.tokens, 0);
  EXPECT_EQ(as_json(role("coder").conversation().messages()), (json::array({{{"role", "user"}, {"content", "Write a loop"}},
                                                          {{"role", "assistant"}, {"content", out.response}}})));
  EXPECT_TRUE(history().empty());
  const std::optional<std::string> id = role("coder").current_chat_id();
  ASSERT_TRUE(id);
  EXPECT_EQ((*store::load_chat(*id))["scope"], "ombry:coder");
}

TEST_F(Generation, ContinueLastGluesTheAnswerOntoThePreviousOne) {
  QuorvelEngine& e = engine();
  const GenerateResponse first = e.generate(turn("Tell a story"));
  GenerateRequest more = turn("go on");
  more.continue_last = true;
  const GenerateResponse second = e.generate(more);

  EXPECT_EQ(as_json(history()),
            (json::array({{{"role", "user"}, {"content", "Tell a story"}},
                          {{"role", "assistant"}, {"content", first.response + second.response}}})));
  EXPECT_EQ((*store::load_chat(*e.current_chat_id()))["messages"], as_json(history()));

  // After a user message with no answer, or with no history, it is an ordinary turn.
  for (bool empty_history : {false, true}) {
    set_history(empty_history ? std::vector<Message>{} : std::vector<Message>{{"user", "unanswered"}});
    const std::size_t before = history().size();
    const GenerateResponse out = e.generate(more);
    ASSERT_EQ(history().size(), before + 2);
    EXPECT_EQ(history()[before].content, "go on");
    EXPECT_EQ(history()[before + 1].content, out.response);
  }
}

TEST_F(Generation, AFailedTurnShowsASentenceAndLeavesHistoryAndChatsAlone) {
  // A conversation longer than the context makes the runtime refuse the prompt.
  store::set("context_size", 512);
  QuorvelEngine& e = engine();
  std::string long_question;
  for (int i = 0; i < 400; ++i) long_question += "mountain river ";

  for (bool stream : {true, false}) {
    Stream s;
    const GenerateResponse out = e.generate(turn(long_question, stream), s.callback());
    EXPECT_EQ(out.response, CONTEXT_TOO_LONG);
    EXPECT_EQ(out.tokens, 0);
    EXPECT_EQ(out.stop_reason, "stop");
    EXPECT_EQ(s.pieces, std::vector<std::string>{CONTEXT_TOO_LONG});
    EXPECT_EQ(s.done_calls, 1);
    EXPECT_TRUE(history().empty());
    EXPECT_FALSE(e.current_chat_id());
    EXPECT_TRUE(chat_files().empty());
  }

  // An earlier exchange survives a failed turn unchanged, and so does its chat.
  const GenerateResponse ok = e.generate(turn("Short one"));
  const json saved = *store::load_chat(*e.current_chat_id());
  e.generate(turn(long_question));
  EXPECT_EQ(as_json(history()), (json::array({{{"role", "user"}, {"content", "Short one"}},
                                                   {{"role", "assistant"}, {"content", ok.response}}})));
  EXPECT_EQ(*store::load_chat(*e.current_chat_id()), saved);
}

TEST_F(Generation, StatelessTurnsLeaveNoFileAndNoHistory) {
  QuorvelEngine& e = engine();
  set_history({{"user", "kept"}, {"assistant", "as is"}});
  const std::optional<std::string> chat = e.current_chat_id();
  const std::vector<std::string> files = chat_files();
  const json saved = *store::load_chat(*chat);

  GenerateRequest r = turn("ignored");
  r.stateless = true;
  r.system = "Answer briefly.";
  r.messages = std::vector<Message>{{"system", "Be kind."}, {"user", "Hi"}, {"assistant", "Hello"}, {"tool", "42"}};
  r.max_tokens = 6;
  Stream s;
  const GenerateResponse streamed = e.generate(r, s.callback());
  EXPECT_EQ(streamed.response, s.text());
  EXPECT_EQ(s.done_calls, 1);
  EXPECT_FALSE(s.piece_after_done);
  // The model never meets its end of turn: it runs into max_tokens.
  EXPECT_EQ(streamed.tokens, 6);
  EXPECT_EQ(streamed.stop_reason, "length");

  r.stream = false;
  Stream quiet;
  const GenerateResponse whole = e.generate(r, quiet.callback());
  EXPECT_FALSE(quiet.called());
  EXPECT_EQ(whole.response, streamed.response);
  EXPECT_EQ(whole.tokens, 6);
  EXPECT_EQ(whole.stop_reason, "length");

  EXPECT_EQ(as_json(history()), (json::array({{{"role", "user"}, {"content", "kept"}},
                                                   {{"role", "assistant"}, {"content", "as is"}}})));
  EXPECT_EQ(e.current_chat_id(), chat);
  EXPECT_EQ(chat_files(), files);
  EXPECT_EQ(*store::load_chat(*chat), saved);
}

TEST_F(Generation, AClientThatGoesAwayStopsTheModel) {
  QuorvelEngine& e = engine();
  GenerateRequest r = turn("Count to ten");
  r.stateless = true;
  r.max_tokens = 32;
  Stream s;
  s.stop_after = 1;
  const GenerateResponse out = e.generate(r, s.callback());
  EXPECT_EQ(s.pieces.size(), 2u);
  EXPECT_EQ(out.tokens, 2);
  EXPECT_EQ(out.stop_reason, "stop");
  EXPECT_EQ(s.done_calls, 1);

  // An interactive turn stops too, and keeps what the client received: the
  // piece that found it gone is not part of the answer.
  GenerateRequest i = turn("Count to ten");
  i.max_tokens = 12;
  Stream gone;
  gone.stop_after = 2;
  const GenerateResponse kept = e.generate(i, gone.callback());
  ASSERT_EQ(gone.pieces.size(), 3u);
  EXPECT_LT(kept.tokens, 12);
  EXPECT_EQ(gone.done_calls, 0);
  EXPECT_EQ(kept.response, gone.pieces[0] + gone.pieces[1]);
  EXPECT_EQ(history().back().content, kept.response);
  EXPECT_EQ((*store::load_chat(*e.current_chat_id()))["messages"].back()["content"], kept.response);
}

TEST_F(Generation, UndoTakesBackTheLastExchange) {
  QuorvelEngine& e = engine();
  EXPECT_EQ(e.undo_last(), std::nullopt);

  e.generate(turn("first"));
  e.generate(turn("second"));
  const std::string id = *e.current_chat_id();
  EXPECT_EQ(e.undo_last(), "second");
  ASSERT_EQ(history().size(), 2u);
  EXPECT_EQ((*store::load_chat(id))["messages"], as_json(history()));

  // The last exchange goes too, but an empty conversation is not saved.
  EXPECT_EQ(e.undo_last(), "first");
  EXPECT_TRUE(history().empty());
  EXPECT_EQ((*store::load_chat(id))["messages"].size(), 2u);

  // A question not answered yet comes back as it is; an answer alone is
  // removed though nothing is returned.
  set_history({{"user", "pending"}});
  EXPECT_EQ(e.undo_last(), "pending");
  set_history({{"assistant", "orphan"}});
  EXPECT_EQ(e.undo_last(), std::nullopt);
  EXPECT_TRUE(history().empty());
}

TEST_F(Generation, ResetStartsANewChatAndLoadingContinuesAnOldOne) {
  QuorvelEngine& e = engine();
  e.generate(turn("about cats"));
  const std::string cats = *e.current_chat_id();

  e.reset_history();
  EXPECT_TRUE(history().empty());
  EXPECT_FALSE(e.current_chat_id());
  e.generate(turn("about dogs"));
  const std::string dogs = *e.current_chat_id();
  EXPECT_NE(dogs, cats);

  EXPECT_EQ(e.load_chat("0123456789abcdef0123456789abcdef"), std::nullopt);
  EXPECT_EQ(e.current_chat_id(), dogs);
  EXPECT_EQ(history().size(), 2u);

  const std::optional<json> loaded = e.load_chat(cats);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["title"], "about cats");
  EXPECT_EQ(e.current_chat_id(), cats);
  EXPECT_EQ(as_json(history()), (*loaded)["messages"]);

  e.generate(turn("more on cats"));
  const json chat = *store::load_chat(cats);
  EXPECT_EQ(chat["messages"].size(), 4u);
  EXPECT_EQ(chat["messages"][2]["content"], "more on cats");
  EXPECT_EQ(chat_files().size(), 2u);

  // Another role's conversation is its own.
  EXPECT_EQ(e.undo_last("research"), std::nullopt);
  e.reset_history("research");
  EXPECT_EQ(history().size(), 4u);
}

}  // namespace
}  // namespace quorvel::engine::test
