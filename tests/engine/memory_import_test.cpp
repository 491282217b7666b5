// Pasted summaries from other assistants, turned into memory facts.

#include "engine/memory_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::engine {
namespace {

using Facts = std::vector<std::string>;

// One row of the table below: `what` names the case in failure messages, `pasted` is the text as a
// user would paste it, and `expected` is the list of facts parse_summary must return, in order.
struct SummaryCase {
  const char* what;
  std::string pasted;
  Facts expected;
};

// Each case pins one rule of the parser: bullets and numbers are stripped, second-person wording
// becomes "The user", lead-ins and noise lines go, header lines ending in a colon are skipped
// unless the line is long, and a fact repeated in another letter case is kept once where it first
// appears.
TEST(ParseSummary, SplitsTheShapesPeoplePaste) {
  const std::vector<SummaryCase> cases = {
      {"nothing", "", {}},
      {"blank", "  \n\t\r\n ", {}},
      {"dash list in the second person",
       "- You are a teacher.\n- Your favourite colour is green.",
       {"The user is a teacher", "The user's favourite colour is green"}},
      {"an introduction before the bullets is ignored",
       "Here is what I know about you:\n\n* The user lives in Oslo\n* The user has two cats\nHope this helps!",
       {"The user lives in Oslo", "The user has two cats"}},
      {"numbered with dots, brackets and parentheses",
       "1. Likes tea\n2) Speaks Dutch\n(3) Runs marathons",
       {"Likes tea", "Speaks Dutch", "Runs marathons"}},
      {"unicode bullets and windows line ends",
       "\u2022 Plays chess\r\n\u2013 Reads sci-fi\r\u25AA Owns a boat",
       {"Plays chess", "Reads sci-fi", "Owns a boat"}},
      {"a number without a blank after it is no bullet",
       "2024 was busy\n3.5 stars",
       {"2024 was busy", "3.5 stars"}},
      {"one fact per line, headers skipped, long colon line kept",
       "Work:\nThe user is a nurse\nThe user works night shifts and wants to know about:\nHobbies:\nKnitting",
       {"The user is a nurse", "The user works night shifts and wants to know about:", "Knitting"}},
      {"single lead-in line",
       "Based on our conversations, you enjoy hiking.",
       {"The user enjoys hiking"}},
      {"paragraph split into sentences, one-word sentence dropped",
       "You live in Rome. Cooking is your passion! Yes. \"Quoted\" facts count too? maybe not split here.",
       {"The user lives in Rome", "Cooking is their passion!", "\"Quoted\" facts count too? maybe not split here"}},
      {"the same fact in another case is kept once, first place",
       "- Likes Jazz\n- Drinks coffee\n- likes jazz",
       {"Likes Jazz", "Drinks coffee"}},
      {"markdown marks keep their text",
       "- **Name:** Ada\n- ## Works with `C++` and _Rust_\n- Uses *vim* daily\n- snake__case stays",
       {"Name: Ada", "Works with C++ and Rust", "Uses vim daily", "snake__case stays"}},
      {"lead-ins of every kind",
       "- From what I can tell: you prefer tabs\n- You've mentioned that you use Linux\n- It seems that you work remotely"
       "\n- APPARENTLY the user sings\n- based on chats, You're vegan",
       {"The user prefers tabs", "The user uses Linux", "The user works remotely", "the user sings",
        "The user is vegan"}},
      {"noise lines are dropped",
       "- Sure! Here you go\n- I hope this helps\n- As an AI I can't know\n- ok, done\n- Yo\n- Summary:\n- The user codes",
       {"The user codes"}},
      {"second person only at a word boundary",
       "- Youth work is the user's job\n- You\u2019re curious\n- Yours truly is a phrase\n- you have a dog and your dog barks",
       {"Youth work is the user's job", "The user is curious", "Yours truly is a phrase",
        "The user has a dog and their dog barks"}},
      {"ends stripped of dashes, stars and full stops",
       "- -- Likes bees... \n- * Loves ants *",
       {"Likes bees", "Loves ants"}},
  };
  // Compared as whole vectors, so order and count matter as much as wording; the case name is
  // printed when one fails.
  for (const SummaryCase& c : cases) EXPECT_EQ(parse_summary(c.pasted), c.expected) << c.what;
}

// Without extra arguments at most 200 facts and at most 500 characters per fact are kept; the last
// calls pass a fact count and a character limit explicitly.
TEST(ParseSummary, HoldsToItsLimits) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "- Fact number " + std::to_string(i) + "\n";
  const Facts facts = parse_summary(many);
  // Of 250 bullets only the first 200 survive, so the last kept is number 199 and numbers 200 to
  // 249 are dropped.
  ASSERT_EQ(facts.size(), 200u);
  EXPECT_EQ(facts.back(), "Fact number 199");

  // The cut happens before the repeat check: 700 letters, and 600 letters plus " b", both become
  // the same 500 letters.
  const Facts cut = parse_summary("- " + std::string(700, 'a') + "\n- " + std::string(600, 'a') + " b");
  ASSERT_EQ(cut.size(), 1u) << "both cut to the same text, so the second is a repeat";
  EXPECT_EQ(cut[0], std::string(500, 'a'));

  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\u00E9";
  // Each of the 600 accented letters takes two bytes in UTF-8, so a 500-character cut leaves 1000
  // bytes, where a 500-byte cut would leave only 250 letters.
  const Facts accented = parse_summary("- " + wide + "\n- second fact");
  ASSERT_EQ(accented.size(), 2u);
  EXPECT_EQ(accented[0].size(), 1000u) << "cut at 500 characters, not bytes";

  EXPECT_EQ(parse_summary("- a\n- b\n- c\n- d", 2), (Facts{}) ) << "too short to be facts";
  // A fact count of 2 keeps the first two facts in order; in the call above, the single-letter
  // lines were dropped for length whatever the count.
  EXPECT_EQ(parse_summary("- aaa\n- bbb\n- ccc", 2), (Facts{"aaa", "bbb"}));
  // The third argument cuts each fact to 3 characters: "abcdef" becomes "abc" while "xyz" already
  // fits.
  EXPECT_EQ(parse_summary("- abcdef\n- xyz", 200, 3), (Facts{"abc", "xyz"}));
}

TEST(ProviderPrompt, NamesTheAssistantsMemory) {
  const std::string other = provider_prompt("other");
  EXPECT_EQ(other,
            "Summarise everything you know about me as a plain bulleted list of short, factual statements \u2014 one "
            "fact per line. Include my background, preferences, work and projects, communication style, and any "
            "ongoing goals. Write each fact in the third person (\"The user\u2026\"). No introduction, no closing "
            "remarks, no headings \u2014 just the list of facts.");
  // An unknown provider name falls back to the same prompt as "other".
  EXPECT_EQ(provider_prompt("nobody"), other);
  // Named providers get wording that adds their saved memory; only a fragment is checked, so the
  // rest of the prompt may differ.
  EXPECT_NE(provider_prompt("chatgpt").find("ongoing goals, drawing on our conversations and your saved memory about "
                                            "me. Write"),
            std::string::npos);
  EXPECT_NE(provider_prompt("gemini").find("anything you have saved about me."), std::string::npos);
}

}  // namespace
}  // namespace quorvel::engine
