// JSON from outside the program: nesting is refused at its bound while the
// text is read, whatever the brackets are and wherever they sit.
#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform {
namespace {

// `levels` nested containers, alternating arrays and objects, inside the
// outermost object (which is level 1).
std::string nested(int levels) {
  std::string open, close;
  for (int i = 2; i <= levels; ++i) {
    open += i % 2 ? "{\"k\": " : "[";
    close = (i % 2 ? "}" : "]") + close;
  }
  return "{\"v\": " + open + "1" + close + "}";
}

TEST(BoundedJson, NestingIsBoundedAsTheTextIsRead) {
  struct Case {
    std::string name, text;
    bool too_deep;
  };
  for (const Case& c : std::vector<Case>{
           {"at the bound", nested(MAX_JSON_DEPTH), false},
           {"one past the bound", nested(MAX_JSON_DEPTH + 1), true},
           {"200 KB of brackets", std::string(100000, '[') + std::string(100000, ']'), true},
           {"unclosed", std::string(100000, '['), true},
           {"brackets in text", "{\"v\": \"" + std::string(100000, '[') + "\"}", false},
       }) {
    SCOPED_TRACE(c.name);
    if (c.too_deep) {
      EXPECT_THROW(parse_bounded_json(c.text), TooDeep);
    } else {
      EXPECT_NO_THROW(parse_bounded_json(c.text));
    }
  }
  std::string wide = "[";
  for (int i = 0; i < 5000; ++i) wide += i ? ", [[1]]" : "[[1]]";
  EXPECT_EQ(parse_bounded_json(wide + "]").size(), 5000u);
}

TEST(BoundedJson, TextThatIsNotJsonIsTheLibrarysError) {
  for (const char* text : {"", "{", "[1, 2", "{\"max_tokens\": 1e999}", "nul"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(parse_bounded_json(text), nlohmann::json::exception);
  }
}

}  // namespace
}  // namespace quorvel::platform
