// The regular-expression wrapper: the Perl features the program's patterns
// lean on, text that is not UTF-8, runaway patterns, and replacement.
#include "platform/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::platform {
namespace {

TEST(Pattern, SearchesWithThePerlFeaturesInUse) {
  const struct {
    const char* pattern;
    unsigned options;
    std::string text;
    std::optional<std::string> whole, first;
  } cases[] = {
      // lazy capture up to the first stop
      {R"(called\s+(.+?)(?:[?.!,]|$))", Pattern::CASELESS, "my chat CALLED Trip Planning? yes", "CALLED Trip Planning?",
       "Trip Planning"},
      // look-ahead refusing a following word, look-behind on a word edge
      {R"(\bchat\b(?!\s+panel))", Pattern::NONE, "chat panel, then chat list", "chat", std::nullopt},
      {R"((?<![\w])news)", Pattern::NONE, "goodnews; news", "news", std::nullopt},
      // caseless beyond ASCII, and \w over letters that are not ASCII
      {R"((\w+)\s+café)", Pattern::CASELESS, "Grüße CAFÉ", "Grüße CAFÉ", "Grüße"},
      // dot across lines only when asked
      {R"(<script>.*?</script>)", Pattern::DOTALL, "a<script>x\ny</script>b", "<script>x\ny</script>", std::nullopt},
      {R"(<script>.*?</script>)", Pattern::NONE, "a<script>x\ny</script>b", std::nullopt, std::nullopt},
      // an optional group that took no part
      {R"(search(\s+online)?:)", Pattern::NONE, "search:", "search:", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Match> match = Pattern(c.pattern, c.options).search(c.text);
    ASSERT_EQ(match.has_value(), c.whole.has_value()) << c.pattern;
    if (!match) continue;
    EXPECT_EQ(match->text(), *c.whole) << c.pattern;
    const std::optional<std::string_view> first = match->group(1);
    EXPECT_EQ(first ? std::optional<std::string>(std::string(*first)) : std::nullopt, c.first) << c.pattern;
  }
}

TEST(Pattern, InvalidUtf8IsSearchedAroundNotRefused) {
  const Pattern word(R"(\bweather\b)", Pattern::CASELESS);
  EXPECT_TRUE(word.found_in("\xff\xfe the Weather \xc3"));
  const std::vector<Match> all = Pattern(R"([a-z]+)").search_all("ab\xff" "cd\xc3(ef");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].text(), "ef");
  EXPECT_EQ(all[2].begin(), 7u);
}

TEST(Pattern, RunawayBacktrackingEndsAsNoMatch) {
  const Pattern runaway(R"((a+)+$)");
  EXPECT_FALSE(runaway.found_in(std::string(40, 'a') + "!"));
  EXPECT_TRUE(runaway.found_in(std::string(40, 'a')));
}

TEST(Pattern, ReplaceSubstitutesGroupsAndKeepsTheRest) {
  const struct {
    const char* pattern;
    std::string text, replacement;
    bool once;
    std::string out;
  } cases[] = {
      {R"(\s+)", " a \t b\n\nc ", " ", false, " a b c "},
      {R"((\w+)@(\w+))", "x me@host y you@there", "$2 at ${1}", false, "x host at me y there at you"},
      {R"(^(?:hey|hi)[,!.\s]*)", "Hey, hi there", "", true, "hi there"},
      {R"(\$)", "cost $5", "$$ and $", false, "cost $ and $5"},
      {R"(x*)", "ab", "-", false, "-a-b-"},
      {R"(é)", "café é", "e", false, "cafe e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pattern(c.pattern, Pattern::CASELESS).replace(c.text, c.replacement, c.once), c.out) << c.pattern;
  }
}

TEST(Pattern, ABadPatternThrowsWithItsOffset) {
  try {
    Pattern bad("(unclosed");
    FAIL() << "compiled";
  } catch (const PatternError& e) {
    EXPECT_NE(std::string(e.what()).find("offset 9"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quorvel::platform
