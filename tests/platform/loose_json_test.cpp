// Loosely typed values, one meaning each for every layer: whole numbers
// from numbers and text, truth from anything.
#include "platform/loose_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvel::platform {
namespace {

using json = nlohmann::ordered_json;

// Each case pairs a value with the whole number as_int must give, or nullopt where it must refuse.
// Fractions truncate toward zero (12.9 gives 12, -2.5 gives -2) and booleans give 1 and 0. Text is
// trimmed and may carry one sign but no fraction or exponent. Anything outside int64 range is
// refused, including 1e300 and the largest unsigned 64-bit value.
TEST(LooseValues, WholeNumbersFromNumbersAndText) {
  struct Case {
    json value;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {4096, 4096},       {-7, -7},          {12.9, 12},          {-2.5, -2},        {true, 1},
      {false, 0},         {"2048", 2048},    {"  -3 ", -3},       {"+5", 5},         {"12.5", std::nullopt},
      {"", std::nullopt}, {"  ", std::nullopt}, {"abc", std::nullopt}, {"+-5", std::nullopt}, {"1e3", std::nullopt},
      {nullptr, std::nullopt}, {json::array({1}), std::nullopt}, {json::object(), std::nullopt},
      {1e300, std::nullopt}, {"99999999999999999999", std::nullopt}, {18446744073709551615ull, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(as_int(c.value), c.expected) << c.value.dump();
}

// Null, false, both zeros, empty text and empty containers are false; every other value is true,
// even the text "no" and an array holding only 0.
TEST(LooseValues, TruthLikeAnyValue) {
  for (const json& v : {json(true), json(1), json(-1), json(0.5), json("no"), json::array({0}), json{{"a", 1}}}) {
    EXPECT_TRUE(truthy(v)) << v.dump();
  }
  for (const json& v : {json(nullptr), json(false), json(0), json(0.0), json(""), json::array(), json::object()}) {
    EXPECT_FALSE(truthy(v)) << v.dump();
  }
}

}  // namespace
}  // namespace quorvel::platform
