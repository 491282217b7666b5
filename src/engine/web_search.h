#pragma once
// Web search: the user's chosen provider asked for results, and the pages
// those results name read as plain text. Both reach outside the machine
// and run only when the Internet switch is on.
//
// Provider choice and keys are read from the configuration at every call,
// so a change in the Internet panel applies to the next one. Keys go only
// to their provider and never into an error's text or a console line.
//
// Pages named by results are outside input: only http and https are
// fetched, redirects are followed only to http and https, and no
// connection is made to a loopback, private, link-local or unspecified
// address (checked on the address actually connected to, on every hop).
// Provider addresses are settings the user chose and are trusted.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::engine::search {

// The active provider needs a key and none is set; nothing was sent.
class SearchNoKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The provider rejected the key (HTTP 401, 403 or 422).
class SearchAuthError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The provider's rate or quota limit (HTTP 429).
class SearchQuota : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any other failure of a search: the network, an HTTP error status, a
// reply that cannot be read. The text names the status or the cause, never
// the key.
class SearchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

struct FetchedPage {
  std::string title;
  std::string url;
  std::string text;
};

// True when the active provider needs no key or has one stored. Never
// throws (an unreadable configuration counts as not ready).
bool search_ready();

// Up to `max_results` results from the active provider, in its order.
// Throws SearchNoKey, SearchAuthError, SearchQuota, or another
// std::exception for any other failure.
std::vector<SearchResult> web_search(const std::string& query, std::size_t max_results = 5);

// Reads the results' pages one after another, in order, until `k` pages
// with more than 200 characters of text are kept; a page that fails, is
// not text, is refused by the rules above or is too short is skipped.
// Never throws.
std::vector<FetchedPage> fetch_pages(const std::vector<SearchResult>& results, std::size_t k = 3);

}  // namespace quorvel::engine::search
