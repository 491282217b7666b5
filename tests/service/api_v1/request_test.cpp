// The public API's request side without a server: conversations, sampling
// values and answer length, and the token.
#include <gtest/gtest.h>

#include <set>

#include "persistence/store.h"
#include "platform/environment.h"
#include "service/api_v1/error.h"
#include "service/api_v1/request.h"
#include "service/api_v1/token.h"
#include "support/temp_dir.h"

namespace quorvel::service::api_v1 {
namespace {

// A data folder of the test's own, so the configuration starts empty.
class ApiRequest : public ::testing::Test {
 protected:
  // The variable is set before store::load() so the store reads from this test's empty folder, and
  // store::set calls made by one test never reach another.
  void SetUp() override {
    platform::set_env("QUORVEL_HOME", (home_ / "data").string());
    store::load();
  }
  // Only the variable is cleared here; the TempDir member is destroyed after TearDown, together
  // with the fixture.
  void TearDown() override { platform::unset_env("QUORVEL_HOME"); }

  test::TempDir home_;
};

// The ApiError a call throws; fails the test when it throws none.
template <typename F>
ApiError error_of(F&& call) {
  // Only ApiError is caught, and a copy is returned; any other exception escapes and fails the
  // test through gtest.
  try {
    call();
  } catch (const ApiError& e) {
    return e;
  }
  // ADD_FAILURE is non-fatal, so the caller keeps running; the returned error has status 0, which
  // no expected status matches, so the checks that follow also report.
  ADD_FAILURE() << "no ApiError";
  return ApiError(0, "", "");
}

// Wraps the array under "messages", the body shape the chat routes read.
json messages_body(json messages) { return {{"messages", std::move(messages)}}; }

TEST_F(ApiRequest, MessageFaultsAreRefusedWithTheirSentence) {
  struct Case {
    json messages;
    std::string message;
  };
  const std::vector<Case> cases = {
      {nullptr, "'messages' must be a non-empty array of {role, content} objects."},
      {json::array(), "'messages' must be a non-empty array of {role, content} objects."},
      {"hello", "'messages' must be a non-empty array of {role, content} objects."},
      {json::array({{{"role", "user"}, {"content", "a"}}, "b"}), "messages[1] must be an object."},
      {json::array({{{"role", "tool"}, {"content", "a"}}}),
       "messages[0].role must be 'system', 'user' or 'assistant' (got 'tool')."},
      {json::array({{{"role", " Robot "}, {"content", "a"}}}),
       "messages[0].role must be 'system', 'user' or 'assistant' (got 'robot')."},
      {json::array({{{"role", "user"}, {"content", nullptr}}}), "messages[0].content must be a string."},
      {json::array({{{"role", "user"}}}), "messages[0].content must be a string."},
      {json::array({{{"role", "user"}, {"content", 5}}}), "messages[0].content must be a string."},
      {json::array({{{"role", "user"}, {"content", json::array({{{"text", 5}}})}}}),
       "messages[0].content must be a string."},
      {json::array({{{"role", "system"}, {"content", "be brief"}}}), "'messages' needs at least one user turn."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages.dump());
    ApiError e = error_of([&] { chat_completion_dialogue(c.messages.is_null() ? json::object()
                                                                               : messages_body(c.messages)); });
    // Every fault, including those on a single element, comes back as 400 invalid_request_error
    // with param "messages", not with the element's path.
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.type(), "invalid_request_error");
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.param(), "messages");
  }
}

TEST_F(ApiRequest, MessagesAreNormalised) {
  // System turns are moved into m.system. A missing or empty role becomes "user". For content
  // arrays only text parts contribute: the image part has no text, and the bare string "skipped"
  // is dropped, leaving "first".
  SplitMessages m = normalise_messages(json::array({
      {{"role", "SYSTEM"}, {"content", "rules"}},
      {{"content", "no role is a user"}},
      {{"role", ""}, {"content", json::array({{{"type", "text"}, {"text", "first"}}, {{"type", "image_url"}}, "skipped"})}},
      {{"role", " Assistant "}, {"content", "answer"}},
  }));
  EXPECT_EQ(m.system, std::vector<std::string>{"rules"});
  ASSERT_EQ(m.messages.size(), 3u);
  EXPECT_EQ(m.messages[0].role, "user");
  EXPECT_EQ(m.messages[0].content, "no role is a user");
  EXPECT_EQ(m.messages[1].content, "first") << "the part without text counts as empty";
  EXPECT_EQ(m.messages[2].role, "assistant");

  // normalise_messages itself does not ask for a user turn; that refusal comes from
  // chat_completion_dialogue.
  EXPECT_NO_THROW(normalise_messages(json::array({{{"role", "assistant"}, {"content", "only answers"}}})));
}

TEST_F(ApiRequest, EachRouteTakesItsSystemTextAndTurns) {
  // System messages are collected wherever they occur, even after the user turn. The
  // whitespace-only one is dropped, the rest are joined with a blank line, and the trimmed body
  // "system" goes last: "one", "two", "extra" gives "one\n\ntwo\n\nextra".
  const json chat = {{"system", "  extra  "},
                     {"messages", json::array({{{"role", "system"}, {"content", "one"}},
                                               {{"role", "system"}, {"content", "   "}},
                                               {{"role", "user"}, {"content", "hi"}},
                                               {{"role", "system"}, {"content", "two"}}})}};
  Dialogue d = chat_dialogue(chat);
  EXPECT_EQ(d.system, "one\n\ntwo\n\nextra");
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].content, "hi");

  // Same body, but the chat-completions route keeps only the system turns.
  EXPECT_EQ(chat_completion_dialogue(chat).system, "one\n\ntwo") << "the body's system is not read";
  EXPECT_EQ(chat_dialogue({{"system", " alone "}, {"messages", json::array({{{"content", "hi"}}})}}).system, "alone");

  // The prompt becomes the single user turn, and the body's system is used as given.
  d = generate_dialogue({{"prompt", "tell me"}, {"system", "sys"}});
  EXPECT_EQ(d.system, "sys");
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].role, "user");
  EXPECT_EQ(d.messages[0].content, "tell me");

  // The list items are joined with newlines, the number 2 written as "2"; this route drops the
  // body's system.
  d = completion_dialogue({{"prompt", json::array({"a", 2, "c"})}, {"system", "ignored"}});
  EXPECT_EQ(d.system, "");
  EXPECT_EQ(d.messages[0].content, "a\n2\nc");

  // A missing, blank, numeric or null prompt gets the same sentence and param from both routes.
  for (const json& body : {json::object(), json{{"prompt", "  "}}, json{{"prompt", 7}}, json{{"prompt", nullptr}}}) {
    SCOPED_TRACE(body.dump());
    for (auto dialogue : {generate_dialogue, completion_dialogue}) {
      ApiError e = error_of([&] { dialogue(body); });
      EXPECT_EQ(e.message(), "'prompt' is required and must be a non-empty string.");
      EXPECT_EQ(e.param(), "prompt");
    }
  }
  EXPECT_EQ(error_of([] { generate_dialogue({{"prompt", json::array({"a"})}}); }).param(), "prompt")
      << "only /v1/completions takes a list";
}

// Everything but the body is fixed: prompt "p", model "m.gguf", role "api" and a false last
// argument, so each check isolates what build_request reads from the body.
engine::GenerateRequest built(const json& body) {
  return build_request(body, generate_dialogue({{"prompt", "p"}}), "m.gguf", "api", false);
}

TEST_F(ApiRequest, SamplingValuesComeFromBodyThenPresetThenConfiguration) {
  // With an empty configuration these are the built-in defaults: 0.7, 0.9, 40 and 1.1.
  engine::GenerateRequest r = built(json::object());
  EXPECT_DOUBLE_EQ(r.temperature, 0.7);
  EXPECT_DOUBLE_EQ(r.top_p, 0.9);
  EXPECT_EQ(r.top_k, 40);
  EXPECT_DOUBLE_EQ(r.repeat_penalty, 1.1);
  EXPECT_TRUE(r.stateless);
  EXPECT_FALSE(r.continue_last);
  EXPECT_EQ(r.prompt, "p");
  EXPECT_EQ(r.role, "api");
  EXPECT_FALSE(r.reasoning.has_value());

  // The preset name is trimmed and case-folded, so " Creative " works. Its values fill whatever
  // the body leaves out.
  r = built({{"preset", " Creative "}, {"temperature", 0.3}});
  EXPECT_DOUBLE_EQ(r.temperature, 0.3) << "the body overrides the preset";
  EXPECT_DOUBLE_EQ(r.top_p, 0.95);
  EXPECT_EQ(r.top_k, 80);
  EXPECT_DOUBLE_EQ(r.repeat_penalty, 1.05);

  // The stored top_p of 0.5 wins over the "precise" preset when the body sends null. top_k 12.9 is
  // truncated to 12, and the string "1.3" is parsed as a number.
  store::set("top_p", 0.5);
  r = built({{"preset", "precise"}, {"top_p", nullptr}, {"top_k", 12.9}, {"repeat_penalty", "1.3"}});
  EXPECT_DOUBLE_EQ(r.top_p, 0.5) << "null in the body means the configuration's value";
  EXPECT_EQ(r.top_k, 12);
  EXPECT_DOUBLE_EQ(r.repeat_penalty, 1.3);
  EXPECT_DOUBLE_EQ(r.temperature, 0.2);

  for (const char* key : {"temperature", "top_p", "top_k", "repeat_penalty"}) {
    // Non-numeric strings, booleans and arrays are refused, while a numeric string such as "1.3"
    // is accepted.
    for (const json& bad : {json("warm"), json(true), json::array()}) {
      ApiError e = error_of([&] { built({{key, bad}}); });
      EXPECT_EQ(e.message(), std::string("'") + key + "' must be a number.");
      EXPECT_EQ(e.param(), key);
    }
  }

  // The unknown name is echoed in its original case, unlike the reasoning mode, which is echoed
  // lowercased.
  ApiError e = error_of([] { built({{"preset", "Spicy"}}); });
  EXPECT_EQ(e.status(), 400);
  EXPECT_EQ(e.message(), "Unknown preset 'Spicy'. Known presets: deterministic, precise, balanced, creative.");
  EXPECT_EQ(e.param(), "preset");
}

TEST_F(ApiRequest, AnswerLengthMustBeAWholeNumberAboveZero) {
  struct Case {
    json body;
    int max_tokens;       // when accepted
    std::string refusal;  // else
  };
  // Defaults to 2048; null counts as absent. max_completion_tokens is read only when max_tokens is
  // missing. 12.9 truncates to 12, and 1e12 clamps to 2147483647, the largest int. 0.5 truncates
  // to 0 and is then refused as not above zero, while the string "12.5" is refused as not whole.
  // Errors always name 'max_tokens', even for max_completion_tokens.
  const std::vector<Case> cases = {
      {json::object(), 2048, ""},
      {{{"max_tokens", nullptr}}, 2048, ""},
      {{{"max_tokens", 12.9}}, 12, ""},
      {{{"max_tokens", "16"}}, 16, ""},
      {{{"max_completion_tokens", 7}}, 7, ""},
      {{{"max_tokens", 5}, {"max_completion_tokens", 7}}, 5, ""},
      {{{"max_tokens", 1e12}}, 2147483647, ""},
      {{{"max_tokens", 0}}, 0, "'max_tokens' must be greater than zero."},
      {{{"max_tokens", -3}}, 0, "'max_tokens' must be greater than zero."},
      {{{"max_tokens", 0.5}}, 0, "'max_tokens' must be greater than zero."},
      {{{"max_tokens", "many"}}, 0, "'max_tokens' must be a whole number."},
      {{{"max_tokens", "12.5"}}, 0, "'max_tokens' must be a whole number."},
      {{{"max_tokens", false}}, 0, "'max_tokens' must be a whole number."},
      {{{"max_completion_tokens", json::object()}}, 0, "'max_tokens' must be a whole number."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    // An empty refusal marks an accepted case, and only then is the max_tokens column compared.
    if (c.refusal.empty()) {
      EXPECT_EQ(built(c.body).max_tokens, c.max_tokens);
    } else {
      ApiError e = error_of([&] { built(c.body); });
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.message(), c.refusal);
    }
  }
  // A stored api_max_tokens replaces the 2048 default when the body gives no length.
  store::set("api_max_tokens", 300);
  EXPECT_EQ(built(json::object()).max_tokens, 300);
}

TEST_F(ApiRequest, ReasoningModeIsCheckedAndPassedOn) {
  // The mode is trimmed and lowercased; null leaves it unset rather than refusing it.
  EXPECT_EQ(built({{"reasoning", " Shown "}}).reasoning, "shown");
  EXPECT_FALSE(built({{"reasoning", nullptr}}).reasoning.has_value());
  ApiError e = error_of([] { built({{"reasoning", "Loud"}}); });
  EXPECT_EQ(e.message(), "Unknown reasoning mode 'loud'. Known: off, hidden, shown.");
  EXPECT_EQ(e.param(), "reasoning");
}

TEST_F(ApiRequest, PromptTokensAreEstimatedOnEveryCharacter) {
  // Characters are counted, four to a token, rounded down: 3 characters give 0 and 8 give 2. Four
  // é are eight UTF-8 bytes but count as one token.
  EXPECT_EQ(approx_tokens(""), 0);
  EXPECT_EQ(approx_tokens("abc"), 0);
  EXPECT_EQ(approx_tokens("abcdefgh"), 2);
  EXPECT_EQ(approx_tokens("\u00e9\u00e9\u00e9\u00e9"), 1) << "characters, not bytes";
  // With true as the last argument, r.prompt is the final message, here the assistant turn "ijkl".
  engine::GenerateRequest r = build_request(json::object(), chat_dialogue(messages_body(json::array({
                                                                 {{"role", "system"}, {"content", "abcd"}},
                                                                 {{"role", "user"}, {"content", "efgh"}},
                                                                 {{"role", "assistant"}, {"content", "ijkl"}},
                                                             }))),
                                             "m", "api", true);
  // Three messages of four characters each give 3, so the system text and both turns are all
  // counted.
  EXPECT_EQ(approx_prompt_tokens(r), 3);
  EXPECT_EQ(r.prompt, "ijkl") << "the last message";
}

TEST_F(ApiRequest, TokensAreMadeOnceAndRotated) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    // Each token is "qvl-" followed by 43 characters from letters, digits, '-' and '_'. All 20
    // made in a row must differ.
    std::string t = make_token();
    ASSERT_EQ(t.size(), 47u);
    EXPECT_EQ(t.rfind("qvl-", 0), 0u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
              std::string::npos)
        << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 20u);

  ApiToken token;
  // ensure stores a new token under api_token and returns that same value on later calls.
  const std::string first = token.ensure();
  EXPECT_EQ(store::get("api_token"), first);
  EXPECT_EQ(token.ensure(), first);
  // A stored value typed by hand is trimmed and used as it is; a whitespace-only value counts as
  // none, so a new 47-character token is made.
  store::set("api_token", "  qvl-typed-by-hand  ");
  EXPECT_EQ(token.ensure(), "qvl-typed-by-hand");
  store::set("api_token", "   ");
  const std::string fresh = token.ensure();
  EXPECT_EQ(fresh.size(), 47u);
  // rotate replaces the stored token, and ensure then returns the new one.
  const std::string rotated = token.rotate();
  EXPECT_NE(rotated, fresh);
  EXPECT_EQ(token.ensure(), rotated);
}

TEST_F(ApiRequest, PresentedTokenAndItsComparison) {
  struct Case {
    std::string authorization, key, presented;
  };
  // The Bearer scheme matches in any case, with extra spaces around and between. A header with
  // another scheme, no scheme, or no token after Bearer yields nothing, and the trimmed key is
  // used instead; an empty key then gives an empty result.
  const std::vector<Case> cases = {
      {"Bearer qvl-abc", "", "qvl-abc"},
      {"  bEaReR   qvl-abc  ", "", "qvl-abc"},
      {"Basic dXNlcg==", "qvl-key", "qvl-key"},
      {"Bearer", " qvl-key ", "qvl-key"},
      {"", "", ""},
      {"qvl-abc", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(presented_token(c.authorization, c.key), c.presented) << c.authorization;

  // Only an exact match passes: one changed last character, a shorter or longer value, or an empty
  // one all fail.
  EXPECT_TRUE(same_token("qvl-abc", "qvl-abc"));
  EXPECT_FALSE(same_token("qvl-abd", "qvl-abc"));
  EXPECT_FALSE(same_token("qvl-ab", "qvl-abc"));
  EXPECT_FALSE(same_token("qvl-abc\xc3\xa9", "qvl-abc"));
  EXPECT_FALSE(same_token("", "qvl-abc"));
}

TEST_F(ApiRequest, AuthIsRequiredUnlessSwitchedOff) {
  const ApiToken token;
  // With nothing stored, auth is required; stored false or 0 switch it off, while null, true and 1
  // keep it on.
  EXPECT_TRUE(token.auth_required());
  for (const auto& [value, required] : std::vector<std::pair<json, bool>>{
           {nullptr, true}, {true, true}, {false, false}, {0, false}, {1, true}}) {
    store::set("api_auth_required", value);
    EXPECT_EQ(token.auth_required(), required) << value.dump();
  }
}

}  // namespace
}  // namespace quorvel::service::api_v1
