// The first pass watched for the model's choice, the search, and the pass
// that answers from it.

#include "engine/search_loop.h"

#include <exception>
#include <optional>
#include <string_view>

#include "engine/roles.h"
#include "engine/search_intent.h"
#include "engine/search_prompt.h"
#include "platform/console.h"
#include "platform/text.h"

namespace quorvel::engine {

namespace {

// Whether `text` holds at least `n` characters.
bool holds_chars(std::string_view text, std::size_t n) {
  return n == 0 || platform::utf8_prefix(text, n - 1).size() < text.size();
}

// How much of the start of a first answer settles the model's choice, once
// it has come: the first line, or the first DECISION_CHARS characters of a
// text without a line break. A search line with nothing after the colon
// has its query on the next line, and that line is waited for the same way.
std::optional<std::size_t> settled_length(std::string_view text) {
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos) {
    return holds_chars(text, DECISION_CHARS) ? std::optional(text.size()) : std::nullopt;
  }
  const std::optional<std::string> choice = decide(text.substr(0, first_end));
  if (!choice || !choice->empty()) return text.size();
  std::size_t start = first_end + 1;
  while (start < text.size() && platform::is_blank(text[start])) ++start;
  if (const std::size_t query_end = text.find('\n', start); query_end != std::string_view::npos) return query_end;
  return holds_chars(text.substr(start), DECISION_CHARS) ? std::optional(text.size()) : std::nullopt;
}

// The first pass as it streams: held back while the model's choice is open,
// then shown as the answer, or ignored (and the model stopped) when the
// model asked for a search.
class FirstPass {
 public:
  explicit FirstPass(const Emit& send) : send_(send) {}

  // Takes the next shown text; true stops the model.
  bool take(std::string_view text) {
    switch (state_) {
      case State::Deciding:
        held_.append(text);
        if (const std::optional<std::size_t> settled = settled_length(held_)) {
          return settle(std::string_view(held_).substr(0, *settled));
        }
        return false;
      case State::Stream:
        return show(text);
      case State::Ignore:
        return true;
    }
    return true;
  }

  // The pass has ended: a short answer without a line break settles the
  // choice now.
  void finish() {
    if (state_ == State::Deciding) settle(held_);
  }

  // The query the model asked for; none when it answered.
  const std::optional<std::string>& query() const { return query_; }
  // What the client received of the answer.
  const std::string& answer() const { return answer_; }

 private:
  enum class State { Deciding, Stream, Ignore };

  bool settle(std::string_view deciding) {
    query_ = decide(deciding);
    if (query_) {
      state_ = State::Ignore;
      return true;
    }
    state_ = State::Stream;
    return !held_.empty() && show(held_);
  }

  bool show(std::string_view text) {
    const bool gone = send_(text);
    if (!gone) answer_.append(text);
    return gone;
  }

  const Emit& send_;
  State state_ = State::Deciding;
  std::string held_;
  std::optional<std::string> query_;
  std::string answer_;
};

}  // namespace

Searcher live_searcher() {
  return {[] { return search::search_ready(); },
          [](const std::string& query, std::size_t max_results) { return search::web_search(query, max_results); },
          [](const std::vector<search::SearchResult>& results, std::size_t k) {
            return search::fetch_pages(results, k);
          }};
}

std::string run_search_loop(const SearchTurn& turn, const Searcher& searcher) {
  if (const std::optional<std::string> live = detect_search_intent(turn.request.prompt)) {
    return answer_with_search(turn, searcher, *live);
  }
  FirstPass first(turn.send);
  turn.pass(turn.system, turn.messages, [&first](std::string_view text) { return first.take(text); });
  first.finish();
  if (!first.query()) return first.answer();
  if (first.query()->empty()) return {};
  return answer_with_search(turn, searcher, *first.query());
}

std::string answer_with_search(const SearchTurn& turn, const Searcher& searcher, const std::string& query) {
  SearchFailure failure = SearchFailure::None;
  std::vector<search::SearchResult> results;
  std::vector<search::FetchedPage> pages;
  if (!searcher.search_ready()) {
    failure = SearchFailure::NoKey;
  } else {
    if (turn.send("\U0001F50D Searching the web: \"" + query + "\"\n\n")) return {};
    try {
      results = searcher.web_search(query, MAX_SEARCH_RESULTS);
    } catch (const search::SearchNoKey&) {
      failure = SearchFailure::NoKey;
    } catch (const search::SearchAuthError&) {
      failure = SearchFailure::Auth;
    } catch (const search::SearchQuota&) {
      failure = SearchFailure::Quota;
    } catch (const std::exception& e) {
      failure = SearchFailure::Failed;
      platform::print_line(std::string("[Quorvel] web_search failed: ") + e.what());
    }
    if (failure == SearchFailure::None && !results.empty()) {
      if (turn.send("\U0001F4D6 Reading the top results\u2026\n\n")) return {};
      pages = searcher.fetch_pages(results, PAGES_TO_READ);
    }
  }

  const std::string system =
      std::string(SYSTEM_PROMPT) + "\n\n" + format_results_for_prompt(query, results, pages, failure);
  std::string answer;
  turn.pass(system, turn.messages, [&](std::string_view text) {
    const bool gone = turn.send(text);
    if (!gone) answer.append(text);
    return gone;
  });
  return answer;
}

}  // namespace quorvel::engine
