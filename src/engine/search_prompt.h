#pragma once
// What the model and a web search say to each other. The system text tells
// the model to answer with one line "SEARCH: <query>" when it needs current
// information; decide() reads that line from the start of its answer. The
// pass that answers from the search is told in its system text what the
// search found, or why it found nothing, so that the model, not an error,
// tells the user what to do about it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/web_search.h"

namespace quorvel::engine {

// Why a search left nothing to read.
enum class SearchFailure {
  None,    // the search ran
  NoKey,   // the provider needs a key and none is set; nothing was sent
  Auth,    // the provider rejected the key
  Quota,   // the provider's rate or quota limit
  Failed,  // any other failure
};

// The model's choice, read from the start of its answer: the query to search
// for when its first line is a search line, none when it is answering.
//
// A search line is "search", then ":" (any case, blanks allowed before and
// after "search" and after the colon; "searching …" is an answer). The query
// is the rest of that line without blanks or quotes at its ends; when that
// is empty, everything after the first line break, trimmed (so a query on
// the next line counts too), and an empty text when there is none.
std::optional<std::string> decide(std::string_view text);

// The instructions for the pass that answers from a search for `query`: the
// fetched `pages` (with up to three of the `results` not fetched listed
// after them), or the `results` themselves when no page could be read; when
// the search failed, or found nothing, what the model should tell the user
// instead.
std::string format_results_for_prompt(const std::string& query, const std::vector<search::SearchResult>& results,
                                      const std::vector<search::FetchedPage>& pages, SearchFailure failure);

}  // namespace quorvel::engine
