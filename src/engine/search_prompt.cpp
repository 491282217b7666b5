// The search line the model writes and the instructions the answering pass
// is given.

#include "engine/search_prompt.h"

#include <cstddef>
#include <unordered_set>

#include "platform/text.h"

namespace quorvel::engine {

namespace {

// Each of the three failure texts replaces all search material. format_results_for_prompt returns
// it alone, whatever the query or results, so the model tells the user how to fix the setup.
constexpr std::string_view NO_KEY =
    "Web search is enabled, but the selected search provider needs an API key and none is set, so the search could "
    "not run. Tell the user to open the Internet panel (the globe icon in the title bar) and either add a key for "
    "their provider or switch to DuckDuckGo, which needs no key.";

constexpr std::string_view AUTH =
    "The web search failed because the provider rejected the API key. Tell the user to check the key in the "
    "Internet panel (the globe icon in the title bar).";

constexpr std::string_view QUOTA =
    "The web search hit its rate or quota limit just now. Tell the user to try again shortly.";

// Other results listed after the pages, at most.
constexpr std::size_t MAX_OTHER_RESULTS = 3;

// Strips any run of straight double or single quotes from each end, not matched pairs: 'x" becomes
// x. Quotes inside the text stay.
std::string_view without_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

// `line` after a leading "search:" (blanks around "search" and after the
// colon); none when it does not begin so.
std::optional<std::string_view> after_search_word(std::string_view line) {
  constexpr std::string_view WORD = "search";
  std::size_t i = 0;
  while (i < line.size() && platform::is_blank(line[i])) ++i;
  // The substr clamps at the line's end, so a line shorter than the word compares a shorter piece
  // and fails.
  if (!platform::iequals(line.substr(i, WORD.size()), WORD)) return std::nullopt;
  i += WORD.size();
  while (i < line.size() && platform::is_blank(line[i])) ++i;
  // The colon must be the next non-blank byte after the word, so "searching: x" is not a search
  // line.
  if (i >= line.size() || line[i] != ':') return std::nullopt;
  return line.substr(i + 1);
}

}  // namespace

// Only the first line is examined. Example: "SEARCH:\n weather in Oslo \n" has an empty rest, so
// the query is "weather in Oslo"; "Search: 'x'" gives x.
std::optional<std::string> decide(std::string_view text) {
  const std::size_t line_end = text.find('\n');
  const std::optional<std::string_view> rest = after_search_word(text.substr(0, line_end));
  if (!rest) return std::nullopt;
  const std::string_view query = platform::trim(without_quotes(platform::trim(*rest)));
  if (!query.empty()) return std::string(query);
  // An empty string is still a search decision, unlike nullopt: "search:" with no line break
  // yields "".
  if (line_end == std::string_view::npos) return std::string();
  return std::string(platform::trim(text.substr(line_end + 1)));
}

std::string format_results_for_prompt(const std::string& query, const std::vector<search::SearchResult>& results,
                                      const std::vector<search::FetchedPage>& pages, SearchFailure failure) {
  // The key, auth and quota failures return before any result is looked at.
  switch (failure) {
    case SearchFailure::NoKey:
      return std::string(NO_KEY);
    case SearchFailure::Auth:
      return std::string(AUTH);
    case SearchFailure::Quota:
      return std::string(QUOTA);
    case SearchFailure::Failed:
    case SearchFailure::None:
      break;
  }
  // A generic failure and a run with no results share this text, which quotes the query back to
  // the model.
  if (failure == SearchFailure::Failed || results.empty()) {
    return "You searched the web for \"" + query +
           "\" but got no results. Tell the user you could not find anything online; you may add what you already "
           "know, noting it is not from a live search.";
  }

  // Every part ends in a line break and the parts are joined by another, so
  // a blank line stands between them.
  std::vector<std::string> parts;
  parts.push_back(
      "You just performed a live web search for \"" + query +
      "\" \u2014 the results are below. Do NOT say you can't access the internet or real-time information; you just "
      "did. Use ONLY this material to answer the user's last message, give the specific figure they asked for (the "
      "exact temperature, price, score, or number) when it appears, keep the answer brief, and cite the source URL "
      "you used. If the answer genuinely isn't in the material, say what you did find and suggest where to look "
      "\u2014 don't claim you lack access.\n");
  // When pages were fetched, the results serve only as a short list of extras after the page
  // texts.
  if (!pages.empty()) {
    parts.emplace_back("PAGE CONTENTS (read these for the actual answer):\n");
    // Holds the fetched pages' URLs. A result whose URL equals one exactly is left out of the
    // extras.
    std::unordered_set<std::string> read;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const search::FetchedPage& page = pages[i];
      parts.push_back("[" + std::to_string(i + 1) + "] " + page.title + "\n" + page.url + "\n" + page.text + "\n");
      read.insert(page.url);
    }
    std::vector<const search::SearchResult*> others;
    for (const search::SearchResult& result : results) {
      // Takes the first unread results in result order until MAX_OTHER_RESULTS is reached. The
      // loop keeps running but adds no more.
      if (!read.contains(result.url) && others.size() < MAX_OTHER_RESULTS) others.push_back(&result);
    }
    if (!others.empty()) {
      parts.emplace_back("Other results (titles/snippets only):\n");
      for (const search::SearchResult* other : others) {
        parts.push_back("- " + other->title + " \u2014 " + other->url + "\n  " + other->snippet + "\n");
      }
    }
  } else {
    // Without pages, every result is listed with its snippet, numbered from 1, with no cap here.
    for (std::size_t i = 0; i < results.size(); ++i) {
      const search::SearchResult& result = results[i];
      parts.push_back("[" + std::to_string(i + 1) + "] " + result.title + "\n" + result.url + "\n" + result.snippet +
                      "\n");
    }
  }

  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += '\n';
    text += part;
  }
  return text;
}

}  // namespace quorvel::engine
