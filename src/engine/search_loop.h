#pragma once
// A chat turn answered from the web. Unless the message plainly asks for
// live data (search_intent.h), the model is asked first: its answer is held
// back until its first line shows whether it wants a search
// (search_prompt.h). If it does not, the answer streams on as usual. If it
// does, the model is stopped, the search runs, the top pages are read, and
// a second pass answers from that material, told in its system text what
// was found or why nothing was. The client sees a note before the search
// and another before the pages are read; the notes are never part of the
// answer that is kept.
//
// No failure of the search itself reaches the user as an error: a missing
// or rejected key, a quota limit or any other failure becomes an
// instruction to the second pass, whose model tells the user what to do. A
// failing model pass throws, as any pass does.
//
// A client that has gone, or a turn asked to stop, stops the pass that is
// streaming and any search not yet begun; the answer is what the client
// received.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "engine/turn_sources.h"
#include "engine/web_search.h"

namespace quorvel::engine {

// Characters of a first answer that settle the model's choice when no line
// break has come yet; until then nothing is shown.
inline constexpr std::size_t DECISION_CHARS = 120;
// Results asked of the provider, and pages read of them.
inline constexpr std::size_t MAX_SEARCH_RESULTS = 5;
inline constexpr std::size_t PAGES_TO_READ = 3;

// What the loop searches with (web_search.h promises the same of each).
struct Searcher {
  // True when the active provider needs no key or has one. Never throws.
  std::function<bool()> search_ready;
  // Up to `max_results` results; throws SearchNoKey, SearchAuthError,
  // SearchQuota or any other std::exception.
  std::function<std::vector<search::SearchResult>(const std::string& query, std::size_t max_results)> web_search;
  // Up to `k` readable pages of `results`, in order. Never throws.
  std::function<std::vector<search::FetchedPage>(const std::vector<search::SearchResult>& results, std::size_t k)>
      fetch_pages;
};

// The user's chosen provider and the page reader of web_search.h.
Searcher live_searcher();

// Answers `turn` as above: a first pass over its own system text and
// messages unless the message asks for live data, a search when the model
// asks for one (or at once for live data), and the second pass. Returns the
// answer to keep; empty when the model asked for a search without saying
// what for. Sends pieces and notes through `turn.send`, never the final
// done call.
std::string run_search_loop(const SearchTurn& turn, const Searcher& searcher);

// Searches for `query` and answers from what was found, in a pass whose
// system text is the built-in system prompt and the search's instructions
// (the user's own system prompt, saved facts and the search instructions
// are left out) over the turn's messages. With a provider that is not
// ready nothing is sent to it and the model is told to ask for a key.
// Returns the answer to keep.
std::string answer_with_search(const SearchTurn& turn, const Searcher& searcher, const std::string& query);

}  // namespace quorvel::engine
