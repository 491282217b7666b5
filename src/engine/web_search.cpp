#include "engine/web_search.h"

namespace quorvel::engine::search {

// Until the providers are wired in, no search can run.
bool search_ready() { return false; }

std::vector<SearchResult> web_search(const std::string&, std::size_t) {
  throw SearchNoKey("web search is not available in this build");
}

std::vector<FetchedPage> fetch_pages(const std::vector<SearchResult>&, std::size_t) { return {}; }

}  // namespace quorvel::engine::search
