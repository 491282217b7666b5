// The shared generation tables: cleaning per-chat settings, the global
// reasoning mode and preset lookup.

#include <gtest/gtest.h>

#include "chat_fixture.h"

namespace quorvel::store {
namespace {

// One row of the cleaning table. PrintTo makes gtest show only the case name instead of dumping
// the JSON, and the lambda at the end of the instantiation reuses that name as the test suffix.
struct CleanCase {
  const char* name;
  json given;
  std::string kept;  // the cleaned object as compact JSON: values, kinds and order
  friend void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }
};

class Cleaning : public ::testing::TestWithParam<CleanCase> {};

// The dumped text is compared rather than json values, so number kinds and key order count. A
// clamped temperature must come out as 2.0, not 2, and keys follow the table order temperature,
// top_p, repeat_penalty, top_k, max_tokens, preset, reasoning, whatever order they were given in.
TEST_P(Cleaning, KeepsOnlyValidValuesClampedAndInTableOrder) {
  EXPECT_EQ(sanitise_gen(GetParam().given).dump(), GetParam().kept);
}

// Trace of mixed_bag: temperature 5 is clamped to 2.0, the text "12" becomes the whole number 12,
// max_tokens 10 is raised to its floor of 64, and " Creative " is trimmed and lowered. The unknown
// mode "LOUD" and the unknown key "colour" are dropped. Other rows show max_tokens capped at
// 64000, repeat_penalty raised to 0.5, top_p capped at 1.0, and "nan" dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cleaning,
    ::testing::Values(
        CleanCase{"mixed_bag",
                  {{"temperature", 5}, {"top_k", "12"}, {"max_tokens", 10}, {"preset", " Creative "},
                   {"reasoning", "LOUD"}, {"colour", "red"}},
                  R"({"temperature":2.0,"top_k":12,"max_tokens":64,"preset":"creative"})"},
        CleanCase{"table_order_not_given_order",
                  {{"reasoning", " Shown "}, {"max_tokens", 70000}, {"top_p", 0.25}, {"temperature", 0}},
                  R"({"temperature":0.0,"top_p":0.25,"max_tokens":64000,"reasoning":"shown"})"},
        CleanCase{"decimal_text_for_number_fields",
                  {{"repeat_penalty", "+1.2"}, {"top_p", " 0.5 "}, {"temperature", "1e-1"}},
                  R"({"temperature":0.1,"top_p":0.5,"repeat_penalty":1.2})"},
        CleanCase{"whole_numbers_cut_toward_zero_then_clamped",
                  {{"top_k", 12.9}, {"max_tokens", -5}, {"repeat_penalty", 0.1}},
                  R"({"repeat_penalty":0.5,"top_k":12,"max_tokens":64})"},
        CleanCase{"fraction_text_is_not_a_whole_number", {{"top_k", "3.5"}, {"max_tokens", " 100 "}},
                  R"({"max_tokens":100})"},
        CleanCase{"huge_text_is_clamped", {{"max_tokens", "999999999999999999999999"}, {"temperature", "1e999"}},
                  R"({"temperature":2.0,"max_tokens":64000})"},
        CleanCase{"not_numbers",
                  {{"temperature", true}, {"top_p", nullptr}, {"repeat_penalty", "abc"}, {"top_k", json::array({1})},
                   {"max_tokens", false}},
                  "{}"},
        CleanCase{"nan_text_is_not_a_number", {{"temperature", "nan"}, {"top_p", "inf"}}, R"({"top_p":1.0})"},
        CleanCase{"preset_words_joined_by_underscore", {{"preset", "very creative"}}, "{}"},
        CleanCase{"preset_and_mode_must_be_text", {{"preset", 1}, {"reasoning", true}}, "{}"},
        CleanCase{"preset_any_case", {{"preset", "BALANCED"}, {"reasoning", "off"}},
                  R"({"preset":"balanced","reasoning":"off"})"},
        CleanCase{"not_an_object", json::array({1, 2}), "{}"}, CleanCase{"null", nullptr, "{}"},
        CleanCase{"text", "temperature", "{}"}),
    [](const auto& info) { return std::string(info.param.name); });

// One row of the global mode table, printed by name only, like CleanCase.
struct ModeCase {
  const char* name;
  json stored;  // the "reasoning" setting; null: never set
  std::string mode;
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class GlobalReasoning : public ChatStoreTest, public ::testing::WithParamInterface<ModeCase> {};

// In these rows only a recognised word, trimmed and lowercased, is taken. Unset, empty, unknown,
// numeric and boolean values all give "hidden", so "off" comes only from a stored "off" in some
// case.
TEST_P(GlobalReasoning, IsAlwaysAModeAndNeverOffByAccident) {
  if (!GetParam().stored.is_null()) set("reasoning", GetParam().stored);
  EXPECT_EQ(reasoning_mode(), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Cases, GlobalReasoning,
                         ::testing::Values(ModeCase{"unset", nullptr, "hidden"},
                                           ModeCase{"case_and_blanks", " Shown ", "shown"},
                                           ModeCase{"off", "OFF", "off"}, ModeCase{"unknown", "LOUD", "hidden"},
                                           ModeCase{"empty", "", "hidden"}, ModeCase{"number", 0, "hidden"},
                                           ModeCase{"false", false, "hidden"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lookup trims spaces and tabs and ignores case. The dump checks the values as well as their order
// temperature, top_p, top_k, repeat_penalty, which differs from the cleaning table's order.
// Unknown and empty names give an empty result.
TEST(Presets, LookupIgnoresCaseAndBlanksAndGivesTheFourSamplingValues) {
  for (const char* name : {"precise", "Precise", "PRECISE", "  precise\t"}) {
    auto values = preset(name);
    ASSERT_TRUE(values) << name;
    EXPECT_EQ(values->dump(), R"({"temperature":0.2,"top_p":0.7,"top_k":20,"repeat_penalty":1.15})") << name;
  }
  EXPECT_FALSE(preset("nope"));
  EXPECT_FALSE(preset(""));
  EXPECT_EQ(preset_names(), (std::vector<std::string>{"deterministic", "precise", "balanced", "creative"}));
}

}  // namespace
}  // namespace quorvel::store
