// What the chat store refuses to keep: messages of any other shape, and
// files past the size bound. A list of nested arrays a few kilobytes long
// becomes, indented, a file of hundreds of megabytes.
#include "persistence/chat_limits.h"

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace quorvel::store {
namespace {

TEST(ChatLimits, MessagesAreAFlatListOfRoleAndContentTexts) {
  struct Case {
    const char* name;
    const char* messages;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{
           {"conversation", R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": ""}])", true},
           {"empty list", "[]", true},
           {"extra single values", R"([{"role": "user", "content": "hi", "ts": 1.5, "seen": true, "x": null}])", true},
           {"nested arrays", "[[[[[[]]]]]]", false},
           {"not a list", R"({"role": "user", "content": "hi"})", false},
           {"content parts", R"([{"role": "user", "content": [{"type": "text", "text": "hi"}]}])", false},
           {"number content", R"([{"role": "user", "content": 1}])", false},
           {"missing role", R"([{"content": "hi"}])", false},
           {"null role", R"([{"role": null, "content": "hi"}])", false},
           {"nested extra member", R"([{"role": "user", "content": "hi", "junk": [[[]]]}])", false},
           {"text element", R"(["hi"])", false},
       }) {
    EXPECT_EQ(is_message_list(json::parse(c.messages)), c.kept) << c.name;
  }
}

TEST_F(ChatStoreTest, SavesRefuseOtherShapesAndChatsPastTheSizeBound) {
  EXPECT_THROW(save_chat("c", json::parse("[[[[]]]]")), std::invalid_argument);
  EXPECT_THROW(save_chat("c", json::parse(R"([{"role": "user", "content": {"a": [1]}}])")), std::invalid_argument);
  EXPECT_FALSE(load_chat("c")) << "nothing is written";

  json huge = messages(1);
  huge[0]["content"] = std::string(MAX_CHAT_FILE_BYTES, 'x');
  EXPECT_THROW(save_chat("c", huge), ChatTooLarge);
  EXPECT_FALSE(load_chat("c"));

  // A chat just inside the bound is kept; a rename that would take it past
  // the bound leaves it as it was.
  json big = messages(1);
  big[0]["content"] = std::string(MAX_CHAT_FILE_BYTES - 4096, 'x');
  save_chat("c", big, "title");
  EXPECT_THROW(rename_chat("c", std::string(8192, 't')), ChatTooLarge);
  EXPECT_EQ(load_chat("c")->at("title"), "title");
}

}  // namespace
}  // namespace quorvel::store
