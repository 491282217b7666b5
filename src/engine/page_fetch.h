#pragma once
// Reading the page a search result names, as outside input: only http and
// https, redirects only to http and https, and never a connection to a
// local or private address (engine/outgoing_request.h checks each one).

#include <chrono>
#include <cstddef>
#include <string>

#include "engine/search_parsers.h"

namespace quorvel::engine::search {

// How much of a page is read; the rest is never downloaded.
inline constexpr std::size_t PAGE_BYTES = 1'500'000;
// How many characters a page must have beyond to be kept.
inline constexpr std::size_t PAGE_MIN_CHARS = 200;

// The visible text of the page at `url` (search_parsers.h: page_text) from
// its first PAGE_BYTES bytes, sent as a browser in English would ask for
// it. A reply whose Content-Type names neither "html" nor "text" (or none)
// gives "". Throws SearchError when the page cannot be read: a scheme
// other than http or https, a refused address, the network, an HTTP status
// of 400 or above, the time-out over the whole read.
std::string fetch_page_text(const std::string& url, std::size_t max_chars = PAGE_TEXT_CHARS,
                            std::chrono::seconds timeout = std::chrono::seconds(7));

}  // namespace quorvel::engine::search
