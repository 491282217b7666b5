// The texts of a web search: the model's search line read from the start of
// its answer, the query made from a message that asks for live data, and the
// instructions the answering pass is given for each outcome of a search.

#include "engine/search_prompt.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/search_intent.h"

namespace quorvel::engine {
namespace {

using search::FetchedPage;
using search::SearchResult;

// decide looks only at the first line: the word "search" in any case, optional blanks, then a
// colon. The query is what follows, with blanks and quote marks trimmed from both ends. If that is
// empty, the trimmed rest of the text is taken with its inner line breaks kept. An empty query
// still differs from nullopt, which means the text is an answer.
TEST(SearchPrompt, TheModelsFirstLineDecidesWhetherAndWhatToSearch) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> query;  // none: an answer
  };
  const std::vector<Case> cases = {
      {"a search line", "SEARCH: London weather today", "London weather today"},
      {"any case, blanks around the word and the colon", "  search :  London weather\nmore", "London weather"},
      {"quotes at the ends", "Search: \"'cup final score'\"", "cup final score"},
      {"the query on the next line", "SEARCH:\nLondon weather today", "London weather today"},
      {"the whole rest when the first line has no query", "SEARCH: \"\"\n\n  London weather\nin June\n",
       "London weather\nin June"},
      {"nothing to search for", "SEARCH:", ""},
      {"searching is an answer", "Searching: the answer is 4", std::nullopt},
      {"no colon after the word", "SEARCH London weather", std::nullopt},
      {"only the first line counts", "Sure!\nSEARCH: London weather", std::nullopt},
      {"a search line later in the first line", "I would SEARCH: London weather", std::nullopt},
      {"an empty answer", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide(c.text), c.query) << c.what;
  }
}

// A message is searched when it holds a live-data phrase, even one inside a longer word such as
// "newsletters". The query drops one leading greeting with its punctuation, drops the request
// wording and closing punctuation, and turns whitespace runs into single spaces. Greetings and
// request words match only as whole words, which is why "Highest" and "research" stay intact.
TEST(SearchPrompt, AMessageAskingForLiveDataIsSearchedForItsSubject) {
  struct Case {
    const char* message;
    std::optional<std::string> query;  // none: the model is asked first
  };
  const std::vector<Case> cases = {
      {"Hey, can you check the latest news for me?", "the latest news"},
      {"Please search the web for the final score of the cup final", "the final score of the cup final"},
      {"What's the weather in Paris right now?", "What's the weather in Paris right now"},
      // Greetings: one, any case, with what follows it.
      {"hello!!  what's the temperature outside", "what's the temperature outside"},
      {"OK. weather in Oslo", "weather in Oslo"},
      {"Okay,weather in Oslo", "weather in Oslo"},
      {"Hi, hi, any news?", "hi, any news"},
      {"Highest temperature ever recorded?", "Highest temperature ever recorded"},
      // The words that only ask for a search, whole words in any case.
      {"Could you go online and find the exchange rate for euros", "find the exchange rate for euros"},
      {"USE THE INTERNET AND look up the stock price of ACME!", "the stock price of ACME"},
      {"Would you google who won, please.", "who won,"},
      {"Search online for opening hours of the museum", "opening hours of the museum"},
      {"research on the latest results", "research on the latest results"},
      // A phrase anywhere, even inside a word.
      {"Any newsletters\tabout   cats?", "Any newsletters about cats"},
      {"Is it SNOWING in Oslo?", "Is it SNOWING in Oslo"},
      {"What is the capital of France?", std::nullopt},
      {"Tell me a joke", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detect_search_intent(c.message), c.query) << c.message;
  }
}

// Rebuilds the fixed opening placed before found results, with the query in quotes. Every expected
// text below starts with it, so wording changed in format_results_for_prompt must be changed here
// too.
std::string header(const std::string& query) {
  return "You just performed a live web search for \"" + query +
         "\" \u2014 the results are below. Do NOT say you can't access the internet or real-time information; you "
         "just did. Use ONLY this material to answer the user's last message, give the specific figure they asked "
         "for (the exact temperature, price, score, or number) when it appears, keep the answer brief, and cite the "
         "source URL you used. If the answer genuinely isn't in the material, say what you did find and suggest "
         "where to look \u2014 don't claim you lack access.\n";
}

// The failure kind is looked at before the results. NoKey and Auth give their fixed texts even
// when results and pages exist, Quota gives its own, and Failed gives the same text as an empty
// search, with the query inserted.
TEST(SearchPrompt, TheAnsweringPassIsToldWhatTheSearchFoundOrWhyNothing) {
  const std::string no_key =
      "Web search is enabled, but the selected search provider needs an API key and none is set, so the search "
      "could not run. Tell the user to open the Internet panel (the globe icon in the title bar) and either add a "
      "key for their provider or switch to DuckDuckGo, which needs no key.";
  const std::string auth =
      "The web search failed because the provider rejected the API key. Tell the user to check the key in the "
      "Internet panel (the globe icon in the title bar).";
  const std::string quota = "The web search hit its rate or quota limit just now. Tell the user to try again shortly.";
  const std::string nothing =
      "You searched the web for \"rain\" but got no results. Tell the user you could not find anything online; you "
      "may add what you already know, noting it is not from a live search.";

  // Six results, so that the cap on "Other results" is visible.
  std::vector<SearchResult> results;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    results.push_back({"Title " + n, "https://r" + n + ".example/", "Snippet " + n});
  }
  const std::vector<FetchedPage> pages = {{"Page 2", "https://r2.example/", "Text of two."},
                                          {"Page 4", "https://r4.example/", "Text of four."}};
  const std::vector<SearchResult> first_two(results.begin(), results.begin() + 2);
  const std::vector<FetchedPage> both = {{"Page 1", "https://r1.example/", "One."}, {"Page 2", "https://r2.example/", "Two."}};

  struct Case {
    const char* what;
    std::vector<SearchResult> results;
    std::vector<FetchedPage> pages;
    SearchFailure failure;
    std::string expected;
  };
  // Read pages come first, numbered, and are followed by up to three results whose address is not
  // among them: 1, 3 and 5 are shown and 6 is left out, since 2 and 4 are pages. With every result
  // read the "Other results" section is absent. With no page read, results are numbered with their
  // snippets and no PAGE CONTENTS heading. Blocks are separated by a blank line and the text ends
  // with one newline.
  const std::vector<Case> cases = {
      {"no key", results, pages, SearchFailure::NoKey, no_key},
      {"key rejected", results, pages, SearchFailure::Auth, auth},
      {"quota", {}, {}, SearchFailure::Quota, quota},
      {"other failure", results, {}, SearchFailure::Failed, nothing},
      {"no results", {}, {}, SearchFailure::None, nothing},
      {"pages, and at most three other results", results, pages, SearchFailure::None,
       header("rain") + "\nPAGE CONTENTS (read these for the actual answer):\n\n" +
           "[1] Page 2\nhttps://r2.example/\nText of two.\n\n" + "[2] Page 4\nhttps://r4.example/\nText of four.\n\n" +
           "Other results (titles/snippets only):\n\n" + "- Title 1 \u2014 https://r1.example/\n  Snippet 1\n\n" +
           "- Title 3 \u2014 https://r3.example/\n  Snippet 3\n\n" +
           "- Title 5 \u2014 https://r5.example/\n  Snippet 5\n"},
      {"every result read", first_two, both, SearchFailure::None,
       header("rain") + "\nPAGE CONTENTS (read these for the actual answer):\n\n" +
           "[1] Page 1\nhttps://r1.example/\nOne.\n\n" + "[2] Page 2\nhttps://r2.example/\nTwo.\n"},
      {"no page readable", first_two, {}, SearchFailure::None,
       header("rain") + "\n[1] Title 1\nhttps://r1.example/\nSnippet 1\n\n" +
           "[2] Title 2\nhttps://r2.example/\nSnippet 2\n"},
  };
  // The query is always "rain", so the fixed "nothing" text can hold it literally.
  for (const Case& c : cases) {
    EXPECT_EQ(format_results_for_prompt("rain", c.results, c.pages, c.failure), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::engine
