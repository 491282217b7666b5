#include "service/json_wire.h"

#include <gtest/gtest.h>

namespace quorvel::service {
namespace {

using json = nlohmann::ordered_json;

TEST(WireJson, CompactAsciiWithSpacedSeparators) {
  struct Case {
    json value;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {json{{"quorvel", true}, {"version", "0.9.2"}}, R"({"quorvel": true, "version": "0.9.2"})"},
      {json{{"b", 1}, {"a", json::array({1, 2.5, nullptr})}}, R"({"b": 1, "a": [1, 2.5, null]})"},
      {json::object(), "{}"},
      {json::array(), "[]"},
      {json("Grüß"), R"("Gr\u00fc\u00df")"},
      {json("日本"), R"("\u65e5\u672c")"},
      {json("😀"), R"("\ud83d\ude00")"},
      {json("quote \" back \\ nl \n tab \t ctl \x01"), R"("quote \" back \\ nl \n tab \t ctl \u0001")"},
      {json(std::string("bad \xff byte")), R"("bad \ufffd byte")"},
      {json{{"é", "x"}}, R"({"\u00e9": "x"})"},
  };
  for (const Case& c : cases) {
    std::string wire = to_wire_json(c.value);
    EXPECT_EQ(wire, c.wire);
    // Every byte of the output must be below 0x80, so the wire text stays pure ASCII whatever the
    // input held.
    for (unsigned char ch : wire) EXPECT_LT(ch, 0x80);
  }
}

TEST(WireJson, RoundTripsThroughAParser) {
  json v = {{"text", "mixed ASCII, äöü, 中文 and 🎉"}, {"n", -3}, {"f", 0.1}};
  EXPECT_EQ(json::parse(to_wire_json(v)), v);
}

}  // namespace
}  // namespace quorvel::service
