// The parts of a turn that need no model: what the answer filters let
// through in each reasoning mode, the chat title, the sentence shown for a
// failure, the conversation of a stateless request, and the response's
// wire form.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/answer_filter.h"
#include "engine/chat_title.h"
#include "engine/generate_response.h"
#include "engine/stateless_conversation.h"
#include "engine/turn_failure.h"

namespace quorvel::engine {
namespace {

using runtime::Message;
using Stops = std::vector<std::string>;
using Pieces = std::vector<std::string>;

// ---------------------------------------------------------------- answer filter

struct PassCase {
  const char* what;
  // When true the filter keeps each reasoning block with its tags; when false it removes the block
  // and shows only what follows the closing tag.
  bool reveal;
  bool opens_think;  // the prompt left the model inside a reasoning block
  Pieces pieces;
  // The whole text the pass returns: what open_think gave, every feed result and what finish
  // released.
  std::string shown;
  // Only raw_tokens and stopped_on_marker are compared; raw_tokens counts the pieces actually fed,
  // so the split-marker case expects 2 even though it lists three pieces.
  PassStats stats;
};

// Runs the pieces as a model pass does; the model stops when the filter
// says so, so pieces after a hit are never fed.
std::string run_pass(const PassCase& c, const Stops& stops, PassStats& stats) {
  // The stops under test are not passed here; set_stops supplies them on the next line.
  AnswerFilter filter({"<|ignored|>"}, c.reveal);
  filter.set_stops(stops);
  std::string shown;
  // Called before any piece, and only when the prompt left the model inside a block; in shown mode
  // this is how "reasoning</think>" comes out balanced as "<think>reasoning</think>".
  if (c.opens_think) shown += filter.open_think();
  for (const std::string& piece : c.pieces) {
    shown += filter.feed(piece);
    // Breaking on the first hit is how a model pass halts, so a piece after the marker, such as
    // "never fed", never reaches the filter.
    if (filter.hit()) break;
  }
  // finish releases what the filter held back: a marker start that never completed ("a <|" then
  // "u" ends as "a <|u"), or reasoning never closed in hidden mode, trimmed ("  just" + "
  // thinking" gives "just thinking").
  shown += filter.finish();
  stats = filter.stats();
  return shown;
}

TEST(AnswerFilter, WhatEachReasoningModeShows) {
  // Two markers, so one test can stop on either; the second is hit even from inside hidden
  // reasoning ("<think>a<|us" + "er|>" shows "a").
  const Stops stops{"<|end|>", "<|user|>"};
  const std::vector<PassCase> cases = {
      {"hidden: reasoning split over pieces is removed", false, false,
       {"<thi", "nk>plan", "ning</th", "ink>\n\nThe answer", "."}, "The answer.", {5, false}},
      {"shown: reasoning kept with its tags", true, false, {"<think>plan</think>", "Answer"},
       "<think>plan</think>Answer", {2, false}},
      {"a marker split over pieces ends the answer in either mode", true, false,
       {"Answer<|e", "nd|>more", "never fed"}, "Answer", {2, true}},
      {"hidden: a marker inside the reasoning still stops the model", false, false,
       {"<think>a<|us", "er|>"}, "a", {2, true}},
      {"hidden, prompt opened the block: only the answer after the closing tag", false, true,
       {"reasoning", "</think>", "Answer"}, "Answer", {3, false}},
      {"shown, prompt opened the block: the block is balanced", true, true, {"reasoning</think>", "Answer"},
       "<think>reasoning</think>Answer", {2, false}},
      {"hidden: a model that only reasons still shows its reasoning", false, true, {"  just", " thinking"},
       "just thinking", {2, false}},
      {"what only looked like a marker's start comes back at the end", false, false, {"a <|", "u"}, "a <|u",
       {2, false}},
  };
  for (const PassCase& c : cases) {
    PassStats stats;
    EXPECT_EQ(run_pass(c, stops, stats), c.shown) << c.what;
    EXPECT_EQ(stats.raw_tokens, c.stats.raw_tokens) << c.what;
    EXPECT_EQ(stats.stopped_on_marker, c.stats.stopped_on_marker) << c.what;
  }
}

// whole_answer runs the same cut, removal and trim on a finished text in one call, taking
// opens_think before reveal.
TEST(AnswerFilter, WholeAnswerFollowsTheSameRules) {
  struct Case {
    const char* what;
    std::string text;
    bool opens_think;
    bool reveal;
    std::string expected;
  };
  const Stops stops{"<|end|>"};
  // Hidden mode trims the answer ("\n Answer " becomes "Answer"), while shown mode keeps the
  // spaces and only cuts at the marker.
  const std::vector<Case> cases = {
      {"cut at the marker, reasoning removed, trimmed", "<think>x</think>\n Answer <|end|>more", false, false,
       "Answer"},
      {"shown: unchanged but for the cut", "<think>x</think> Answer <|end|>", false, true,
       "<think>x</think> Answer "},
      {"prompt opened the block, hidden", "x</think>Answer", true, false, "Answer"},
      {"prompt opened the block, shown", "x</think>Answer", true, true, "<think>x</think>Answer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(whole_answer(c.text, stops, c.opens_think, c.reveal), c.expected) << c.what;
  }
}

// ---------------------------------------------------------------- chat title

TEST(ChatTitle, FirstQuestionShortenedToALine) {
  // Longer than the 48-character limit, so the title keeps 48 and adds an ellipsis.
  const std::string sixty(60, 'q');
  // In UTF-8 this character takes two bytes, so 50 of them are 100 bytes; the expected 48
  // characters plus ellipsis show the cut counts characters.
  const std::string e_acute = "\u00e9";
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += e_acute;
  std::string accents48;
  for (int i = 0; i < 48; ++i) accents48 += e_acute;

  struct Case {
    const char* what;
    std::vector<Message> history;
    std::string title;
  };
  // The first case shows tabs, newlines, the no-break space and the ideographic space all collapse
  // to one space and the ends are trimmed. In "a space at the cut is kept", 47 q and "   tail"
  // collapse to 47 q, a space and "tail"; the 48-character cut then ends on that space, which
  // stays before the ellipsis.
  const std::vector<Case> cases = {
      {"whitespace runs become one space", {{"user", "  Plan\t\tmy\n\n trip \u00a0 to\u3000Oslo  "}},
       "Plan my trip to Oslo"},
      {"the first user message, not the first message", {{"assistant", "Hi"}, {"user", "Q1"}, {"user", "Q2"}},
       "Q1"},
      {"60 characters: 48 and an ellipsis", {{"user", sixty}}, std::string(48, 'q') + "\u2026"},
      {"exactly 48 characters stay whole", {{"user", std::string(48, 'q')}}, std::string(48, 'q')},
      {"characters, not bytes, are counted", {{"user", accents}}, accents48 + "\u2026"},
      {"a space at the cut is kept", {{"user", std::string(47, 'q') + "   tail"}}, std::string(47, 'q') + " \u2026"},
      {"spaces only", {{"user", " \n\t "}}, "New chat"},
      {"no user message", {{"assistant", "Hello"}}, "New chat"},
      {"no messages", {}, "New chat"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_title(c.history), c.title) << c.what;
}

// ---------------------------------------------------------------- failures

TEST(FriendlyError, ContextTroublesAndEverythingElse) {
  struct Case {
    std::string message;
    std::string shown;
  };
  // The expectations show context troubles are matched regardless of case ("TOKENISED",
  // "EXCEEDS"); any other message, even an empty one, is shown after "Generation error: ".
  const std::vector<Case> cases = {
      {"Requested tokens (600) exceed context window of 512", CONTEXT_TOO_LONG},
      {"n_ctx too small", CONTEXT_TOO_LONG},
      {"Context shift disabled", CONTEXT_TOO_LONG},
      {"the prompt could not be TOKENISED", CONTEXT_TOO_LONG},
      {"prompt EXCEEDS the limit", CONTEXT_TOO_LONG},
      {"llama_decode returned -3", "Generation error: llama_decode returned -3"},
      {"", "Generation error: "},
  };
  for (const Case& c : cases) EXPECT_EQ(friendly_error(std::runtime_error(c.message)), c.shown) << c.message;
}

// ---------------------------------------------------------------- stateless

TEST(StatelessConversation, ExactlyWhatTheRequestHolds) {
  struct Case {
    const char* what;
    std::string system;
    std::optional<std::vector<Message>> messages;
    std::string prompt;
    std::string expected_system;
    std::vector<Message> expected;
  };
  // Roles are trimmed and lower-cased: " Assistant " becomes assistant, while "tool" and "" become
  // user. System entries leave the list and join the system text (" s " gives "s"). The prompt is
  // ignored when a non-system message exists; otherwise it becomes the only user message, even
  // when empty.
  const std::vector<Case> cases = {
      {"roles normalised: any other role is the user's",
       "",
       std::vector<Message>{{"user", "a"}, {" Assistant ", "b"}, {"tool", "c"}, {"", "d"}, {"SYSTEM ", " s "}},
       "ignored",
       "s",
       {{"user", "a"}, {"assistant", "b"}, {"user", "c"}, {"user", "d"}}},
      {"system texts joined by a blank line, blank ones left out",
       "  Be brief. ",
       std::vector<Message>{{"system", "One."}, {"system", "  "}, {"system", "Two."}, {"user", "q"}},
       "",
       "Be brief.\n\nOne.\n\nTwo.",
       {{"user", "q"}}},
      {"only system entries: the prompt is the message",
       "",
       std::vector<Message>{{"system", "S"}},
       "hello",
       "S",
       {{"user", "hello"}}},
      {"no messages at all", "", std::nullopt, "", "", {{"user", ""}}},
  };
  for (const Case& c : cases) {
    runtime::GenerateRequest r;
    r.system = c.system;
    r.messages = c.messages;
    r.prompt = c.prompt;
    const StatelessPrompt conv = stateless_conversation(r);
    EXPECT_EQ(conv.system, c.expected_system) << c.what;
    ASSERT_EQ(conv.messages.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(conv.messages[i].role, c.expected[i].role) << c.what << " #" << i;
      EXPECT_EQ(conv.messages[i].content, c.expected[i].content) << c.what << " #" << i;
    }
  }
}

// ---------------------------------------------------------------- wire form

TEST(GenerateResponse, SixKeysInOrder) {
  // done and stop_reason are never set, yet the wire form shows true and "stop", so those are the
  // defaults.
  GenerateResponse r;
  r.model = "m";
  r.response = "hi";
  r.tokens = 3;
  r.ms = 1.5;
  // ordered_json keeps insertion order, so this exact string also checks the order of the six
  // keys.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(),
            R"({"model":"m","response":"hi","done":true,"tokens":3,"ms":1.5,"stop_reason":"stop"})");
}

}  // namespace
}  // namespace quorvel::engine
