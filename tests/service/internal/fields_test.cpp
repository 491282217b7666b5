// How the internal routes read their requests, in process.
#include <gtest/gtest.h>

#include <climits>

#include "service/internal/chats.h"
#include "service/internal/generate.h"

namespace quorvel::service {
namespace {

TEST(GenerateRequestFrom, DefaultsForMissingNullAndMistypedFields) {
  for (const char* text : {R"({})", R"({"model": null, "prompt": 3, "stream": null, "temperature": "hot",
                                 "max_tokens": "many", "top_p": null, "top_k": [], "repeat_penalty": {},
                                 "role": "   ", "continue_last": 0, "system": null, "reasoning": ""})"}) {
    SCOPED_TRACE(text);
    engine::GenerateRequest r = generate_request_from(json::parse(text));
    EXPECT_EQ(r.model, "");
    EXPECT_EQ(r.prompt, "");
    EXPECT_FALSE(r.stream);
    EXPECT_EQ(r.temperature, 0.7);
    EXPECT_EQ(r.max_tokens, 512);
    EXPECT_EQ(r.top_p, 0.9);
    EXPECT_EQ(r.top_k, 40);
    EXPECT_EQ(r.repeat_penalty, 1.1);
    EXPECT_EQ(r.role, "default");
    EXPECT_FALSE(r.continue_last);
    EXPECT_EQ(r.system, "");
    EXPECT_EQ(r.reasoning, std::nullopt);
    EXPECT_FALSE(r.stateless);
  }
}

TEST(GenerateRequestFrom, ValuesPassAsSent) {
  engine::GenerateRequest r = generate_request_from(json::parse(
      R"({"model": "m.gguf", "prompt": "hi", "stream": true, "temperature": 3, "max_tokens": 1e12, "top_p": -1,
          "top_k": 7.9, "repeat_penalty": 0, "role": " coder ", "continue_last": true, "system": " be brief ",
          "reasoning": "shown", "stateless": true, "messages": [{"role": "user", "content": "x"}]})"));
  EXPECT_EQ(r.model, "m.gguf");
  EXPECT_EQ(r.prompt, "hi");
  EXPECT_TRUE(r.stream);
  EXPECT_EQ(r.temperature, 3.0);
  EXPECT_EQ(r.max_tokens, INT_MAX);
  EXPECT_EQ(r.top_p, -1.0);
  EXPECT_EQ(r.top_k, 7);
  EXPECT_EQ(r.repeat_penalty, 0.0);
  EXPECT_EQ(r.role, "coder");
  EXPECT_TRUE(r.continue_last);
  EXPECT_EQ(r.system, " be brief ");
  EXPECT_EQ(r.reasoning, "shown");
  EXPECT_FALSE(r.stateless) << "the window's turns always keep history";
  EXPECT_EQ(r.messages, std::nullopt);
}

TEST(NdjsonLine, OneAsciiObjectPerLine) {
  EXPECT_EQ(ndjson_line("caf\xc3\xa9\n", false), "{\"token\": \"caf\\u00e9\\n\", \"done\": false}\n");
  EXPECT_EQ(ndjson_line("", true), "{\"token\": \"\", \"done\": true}\n");
}

TEST(ChatTitles, MarkedOnceInAnyLetterCase) {
  struct Case {
    std::string title, imported, split;
  };
  for (const Case& c : std::vector<Case>{
           {"", "Imported chat (imported)", "Chat (split)"},
           {"  \t", "Imported chat (imported)", "Chat (split)"},
           {" Notes ", "Notes (imported)", "Notes (split)"},
           {"Notes (Imported) ", "Notes (Imported)", "Notes (Imported) (split)"},
           {"Notes (SPLIT)", "Notes (SPLIT) (imported)", "Notes (SPLIT)"},
           {"(imported)", "(imported)", "(imported) (split)"},
       }) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(imported_title(c.title), c.imported);
    EXPECT_EQ(split_title(c.title), c.split);
  }
}

TEST(ImportedChat, EnvelopeOrBareChatWithMessages) {
  const json messages = json::parse(R"([{"role": "user", "content": "hi"}])");
  struct Case {
    std::string name;
    json memory;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{
           {"envelope", {{"kind", "chat"}, {"chat", {{"title", "T"}, {"messages", messages}}}}, true},
           {"bare chat", {{"title", "T"}, {"messages", messages}}, true},
           {"memory envelope", {{"kind", "memory"}, {"entries", messages}}, false},
           {"envelope without messages", {{"kind", "chat"}, {"chat", {{"title", "T"}}}}, false},
           {"empty messages", {{"messages", json::array()}}, false},
           {"array", messages, false},
           {"text", "chat", false},
           // What a chat store would not keep is not taken either.
           {"nested arrays", {{"messages", json::parse("[[[[[[[[]]]]]]]]")}}, false},
           {"content parts", {{"messages", json::parse(R"([{"role": "user", "content": [{"text": "hi"}]}])")}}, false},
           {"role not text", {{"kind", "chat"}, {"chat", {{"messages", json::parse(R"([{"role": 1, "content": "hi"}])")}}}},
            false},
       }) {
    SCOPED_TRACE(c.name);
    const json* chat = imported_chat(c.memory);
    ASSERT_EQ(chat != nullptr, c.valid);
    if (chat) {
      EXPECT_EQ(chat->at("messages"), messages);
    }
  }
}

}  // namespace
}  // namespace quorvel::service
