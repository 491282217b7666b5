// Recall of an earlier chat by its title: which messages name one, which
// stored chat a title finds, the block the model is given, and what a real
// turn over the engine's own sources makes of it.

#include "engine/recall.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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

std::string repeated(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(RecallTarget, OnlyAnExplicitRequestForANamedChatGivesATitle) {
  struct Case {
    std::string message;
    std::optional<std::string> target;
  };
  const std::vector<Case> cases = {
      {"Can you look at my chat called Trip Planning?", "Trip Planning"},
      {"What did we say in the budget chat?", "budget"},
      {"Look in our Garden Ideas conversation and tell me the plant list", "Garden Ideas"},
      {"check the chat about 'Tax return', please", "Tax return"},
      {"WHAT DID WE SAY IN THE BUDGET CHAT", "BUDGET"},
      // A dash between spaces ends a title; a hyphen inside a word does not.
      {"Show me what we discussed in the thread titled Kitchen - then summarise", "Kitchen"},
      {"Open the chat called Follow-up notes", "Follow-up notes"},
      {"Open the chat called Trip \u2014 and summarise", "Trip"},
      // Straight and curly quotes around a title, and a leading article.
      {"Look at the chat called \u201CTrip Planning\u201D.", "Trip Planning"},
      {"Read the chat named \u2018the Budget\u2019", "Budget"},
      {"Open the chat titled \"A Garden\"", "Garden"},
      // "titled" introduces a title although it begins like "title".
      {"Please reopen the chat titled Kitchen", "Kitchen"},
      // Only whole words introduce a title: "theater" is not "the" + "ater".
      {"Can you look in theater chat?", "theater"},
      // Everyday uses of "chat".
      {"Let's chat about dinner", std::nullopt},
      {"Open the chat panel", std::nullopt},
      {"Can you look at the chat history?", std::nullopt},
      {"Check the conversation tabs for Trip", std::nullopt},
      {"Find the chat window called Trip", std::nullopt},
      {"Look through my chats about Trip", std::nullopt},
      {"Look through my Trip chats", std::nullopt},
      // Words that never name an earlier chat on their own.
      {"Can you read my previous chat", std::nullopt},
      {"Look in this chat", std::nullopt},
      {"Can you check the same chat again?", std::nullopt},
      {"Recall that other thread", std::nullopt},
      {"Look at the current Trip chat", std::nullopt},
      {"Open my chat", std::nullopt},
      // At most 60 characters and 5 words; characters, not bytes.
      {"Open the chat called " + std::string(60, 'x'), std::string(60, 'x')},
      {"Open the chat called " + std::string(61, 'x'), std::nullopt},
      {"Open the chat called " + repeated("\u00e9", 60), repeated("\u00e9", 60)},
      {"Open the chat called one two three four five", "one two three four five"},
      {"Open the chat called one two three four five six", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract_recall_target(c.message), c.target) << c.message;
  }
}

// A data folder of its own with a few stored chats of several scopes.
class RecallStoreTest : public EngineFixture {
 protected:
  std::string chat(const std::string& title, const json& messages = json::array(),
                   const std::string& scope = "quorvel") {
    const std::string id = store::new_chat_id();
    store::save_chat(id, messages, title, "", scope);
    return id;
  }
};

TEST_F(RecallStoreTest, ATitleFindsTheBestMatchingChatOfAnyScope) {
  const std::string recipes_pinned = chat("Recipes");
  ASSERT_TRUE(store::set_chat_pinned(recipes_pinned, true));
  const std::string budget = chat("Budget");
  const std::string review = chat("Budget Review");
  const std::string garden = chat("plans for the garden");
  const std::string trip = chat("Trip Planning", json::array(), "ombry:coder");
  const std::string notes = chat("Notes", json::array(), "ombry:writer");
  chat("Recipes");  // newer, but listed after the pinned one

  struct Case {
    std::string target;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"budget  REVIEW", review},           // equal once case and blanks are set aside
      {"review", review},                   // contained in the title
      {"Plans for the garden v2", garden},  // contains the title
      {"budget", budget},                   // equal beats contained
      {"plans for garden", garden},         // 3 of 4 words shared: 0.525
      {"garden plans", std::nullopt},       // 2 of 4 words shared: 0.35
      {"trip planning", trip},              // another role's chat
      {"notes", notes},                     // the sibling app's scope
      {"recipes", recipes_pinned},          // equal scores: the first listed
      {"holiday", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<json> found = find_chat_by_title(c.target);
    ASSERT_EQ(found.has_value(), c.id.has_value()) << c.target;
    if (found) {
      EXPECT_EQ((*found)["id"], *c.id) << c.target;
      EXPECT_TRUE((*found)["messages"].is_array()) << c.target;
    }
  }
}

TEST_F(RecallStoreTest, TheBlockGivesTheChatAsWrittenOrSaysNoneMatched) {
  chat("Trip Planning", json::array({json{{"role", "user"}, {"content", "  Where shall we go?\n"}},
                                     json{{"role", "assistant"}, {"content", "Lisbon, in May."}},
                                     json{{"role", "system"}, {"content", "odd one"}}}));
  const Recall found = build_recall_block("trip planning");
  EXPECT_TRUE(found.matched);
  EXPECT_EQ(found.target, "trip planning");
  EXPECT_EQ(found.label, "Trip Planning");
  EXPECT_EQ(found.msg_count, 3u);
  EXPECT_EQ(found.block,
            "Here is the full content of my saved chat titled \"Trip Planning\". Read it and use ONLY this material "
            "to answer what I ask next \u2014 quote or summarise the relevant parts, and if what I want is not in "
            "it, say so plainly.\n"
            "\n--- BEGIN CHAT: Trip Planning ---\n"
            "User: Where shall we go?\n"
            "Assistant: Lisbon, in May.\n"
            "Assistant: odd one\n"
            "--- END CHAT: Trip Planning ---");

  const Recall missing = build_recall_block("Holiday");
  EXPECT_FALSE(missing.matched);
  EXPECT_EQ(missing.label, "Holiday");
  EXPECT_EQ(missing.msg_count, 0u);
  EXPECT_EQ(missing.block,
            "I asked to look in a saved chat matching \"Holiday\", but no chat with a matching title exists. Tell me "
            "you could not find a chat by that name and ask me to check the exact title in my chat list. Do NOT "
            "invent or guess its contents.");

  // A chat file without a title lists as, and is recalled as, "Untitled".
  quorvel::test::write_text(store::CHATS_DIR() / "bare.json",
                            R"({"id": "bare", "messages": [{"role": "user", "content": "hi"}]})");
  const Recall bare = build_recall_block("untitled");
  EXPECT_TRUE(bare.matched);
  EXPECT_EQ(bare.label, "Untitled");
  EXPECT_NE(bare.block.find("\n--- BEGIN CHAT: Untitled ---\nUser: hi\n--- END CHAT: Untitled ---"), std::string::npos)
      << bare.block;
}

// Entries count against the budget in characters; the entry that passes it
// is cut there, the rest left out, and every message still counted.
TEST_F(RecallStoreTest, ALongChatIsCutAtTheBudget) {
  const std::string long_text(3000, 'a');
  const std::string accented = repeated("\u00e9", 3000);
  chat("Long",
       json::array({json{{"role", "user"}, {"content", long_text}}, json{{"role", "assistant"}, {"content", long_text}},
                    json{{"role", "user"}, {"content", accented}},
                    json{{"role", "assistant"}, {"content", "never shown"}}}));
  const Recall r = build_recall_block("Long");
  ASSERT_TRUE(r.matched);
  EXPECT_EQ(r.msg_count, 4u);
  // 3006 + 3011 characters used; 1983 left for the third entry.
  const std::string cut = "User: " + repeated("\u00e9", 1983 - 6);
  const std::string tail =
      "\n" + cut + "\n--- END CHAT: Long ---\n[Note: that chat was long, so it was truncated above.]";
  ASSERT_GE(r.block.size(), tail.size());
  EXPECT_EQ(r.block.substr(r.block.size() - tail.size()), tail);
  EXPECT_EQ(r.block.find("never shown"), std::string::npos);

  // Just within the budget nothing is cut.
  chat("Short", json::array({json{{"role", "user"}, {"content", std::string(RECALL_BUDGET - 6, 'b')}}}));
  const Recall whole = build_recall_block("Short");
  EXPECT_EQ(whole.block.find("[Note:"), std::string::npos);
  EXPECT_NE(whole.block.find(std::string(RECALL_BUDGET - 6, 'b') + "\n--- END CHAT: Short ---"), std::string::npos);
}

// The engine's own sources in a real turn over a scripted model.
class RecallTurnTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    add_model("tiny-dense", "tiny-dense.gguf");
    script_.pieces = {"Hello ", "there"};
    options_.make_backend = [this] { return std::make_unique<ScriptedBackend>(script_); };
  }
  Script script_;
};

TEST_F(RecallTurnTest, ARecallRequestBringsTheChatOrTheNoticeIntoTheTurn) {
  store::save_chat(store::new_chat_id(),
                   json::array({json{{"role", "user"}, {"content", "Where shall we go?"}},
                                json{{"role", "assistant"}, {"content", "Lisbon, in May."}}}),
                   "Trip Planning", "", "ombry:coder");
  constexpr const char* ACK = "I've opened that saved chat";
  constexpr const char* NOTICE = "no chat with a matching title exists";
  struct Case {
    std::string message;
    std::string note;       // sent before the answer
    bool chat_in_messages;  // the chat's contents, with the model's acknowledgement
    bool notice_in_system;
  };
  // Each turn saves a chat titled by its message, so no message here may
  // match an earlier one's title.
  const std::vector<Case> cases = {
      {"Let's chat about dinner", "", false, false},
      {"Look in my Holiday chat", "\U0001F4C2 Looking for a chat named \"Holiday\"\u2026\n\n", false, true},
      {"What did we decide in my trip planning chat?", "\U0001F4C2 Reading your \"Trip Planning\" chat\u2026\n\n", true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    QuorvelEngine engine(options_);
    ASSERT_TRUE(engine.load_model("tiny-dense.gguf")) << engine.last_load_error();
    runtime::GenerateRequest request;
    request.model = "tiny-dense.gguf";
    request.prompt = c.message;
    request.max_tokens = 8;
    request.stream = true;
    std::string received;
    const GenerateResponse out = engine.generate(request, [&](std::string_view piece, bool) {
      received.append(piece);
      return false;
    });
    EXPECT_EQ(received, c.note + out.response);

    const std::string& prompt = script_.prompt;
    const std::size_t question = prompt.rfind(c.message);
    ASSERT_NE(question, std::string::npos) << prompt;
    const std::size_t ack = prompt.find(ACK);
    EXPECT_EQ(ack != std::string::npos, c.chat_in_messages) << prompt;
    const std::size_t chat = prompt.find("User: Where shall we go?\nAssistant: Lisbon, in May.");
    EXPECT_EQ(chat != std::string::npos, c.chat_in_messages) << prompt;
    if (c.chat_in_messages) {
      EXPECT_LT(chat, ack);
      EXPECT_LT(ack, question);
    }
    // The system text comes first, ahead of every message.
    const std::size_t notice = prompt.find(NOTICE);
    EXPECT_EQ(notice != std::string::npos, c.notice_in_system) << prompt;
    if (c.notice_in_system) {
      EXPECT_LT(notice, prompt.find("[For reference, the current local date"));
      EXPECT_EQ(prompt.find(NOTICE, notice + 1), std::string::npos);
    }
    // Recall is reference for one turn, never part of the conversation.
    const std::vector<runtime::Message> kept = engine.roles().front()->conversation().messages();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].content, c.message);
  }
}

}  // namespace
}  // namespace quorvel::engine::test
