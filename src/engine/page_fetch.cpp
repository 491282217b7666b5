/*
 * Fetches the pages that search results name and turns them into visible text. fetch_page_text
 * checks the scheme and builds an outside-only call with browser-like headers and a time-out over
 * the whole call. It keeps at most PAGE_BYTES of a text or HTML reply and hands that to page_text.
 * fetch_pages walks the results in order, skipping any that fail or are too short, until it has k
 * pages.
 */
#include "engine/page_fetch.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/outgoing_request.h"
#include "engine/web_search.h"
#include "persistence/settings.h"
#include "platform/text.h"

namespace quorvel::engine::search {

namespace {

// The loopback addresses tests let page reading reach.
std::vector<std::string> test_addresses() {
  std::vector<std::string> out;
  // Reads a comma-separated setting. Example: " a, ,b" gives "a" and "b", because blank entries
  // are dropped after trimming.
  const std::string list = store::read(store::settings::TEST_PAGE_ADDRESSES);
  std::size_t start = 0;
  // Using <= lets the last entry be read, whether it follows the final comma or there is no comma
  // at all. npos is clamped to the length, so the loop ends one past it.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string_view entry = platform::trim(std::string_view(list).substr(start, comma - start));
    if (!entry.empty()) out.emplace_back(entry);
    start = comma + 1;
  }
  return out;
}

bool is_text_type(const std::string& content_type) {
  const std::string type = platform::to_lower(content_type);
  return type.find("html") != std::string::npos || type.find("text") != std::string::npos;
}

bool is_web_address(const std::string& url) {
  const std::string lower = platform::to_lower(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

std::string fetch_page_text(const std::string& url, std::size_t max_chars, std::chrono::seconds timeout) {
  if (!is_web_address(url)) throw SearchError("only http and https pages are read");
  outgoing::Call call;
  call.url = url;
  call.headers = {{"User-Agent", std::string(outgoing::BROWSER_USER_AGENT)},
                  {"Accept-Language", "en-US,en;q=0.9"}};
  call.timeout = timeout;
  call.wait = outgoing::Wait::whole;
  call.reach = outgoing::Reach::outside_only;
  call.loopback_allowed = test_addresses();

  bool text = false;
  std::string page;
  outgoing::Outcome outcome;
  try {
    outcome = outgoing::send(
        call,
        [&page](std::string_view piece) {
          // Appends only up to PAGE_BYTES and answers false once the buffer is full, which ends
          // the download there. The bytes read so far are still returned and used.
          page.append(piece.substr(0, PAGE_BYTES - page.size()));
          return page.size() < PAGE_BYTES;
        },
        [&text](const outgoing::Head& head) {
          // Answering false for a failure status or a non-text type stops the call before any body
          // is stored. text stays false for both cases.
          text = head.status < 400 && is_text_type(head.content_type);
          return text;
        });
  } catch (const outgoing::NetworkError& e) {
    throw SearchError(std::string("network error: ") + e.what());
  }
  if (outcome.head.status >= 400) throw SearchError("HTTP " + std::to_string(outcome.head.status));
  if (!text) return "";
  return page_text(page, max_chars);
}

std::vector<FetchedPage> fetch_pages(const std::vector<SearchResult>& results, std::size_t k) {
  std::vector<FetchedPage> pages;
  for (const SearchResult& result : results) {
    if (pages.size() >= k) break;
    // Only URLs starting with "http" are tried; other results are skipped without a request.
    if (result.url.rfind("http", 0) != 0) continue;
    std::string text;
    try {
      text = fetch_page_text(result.url);
    } catch (const std::exception&) {
      continue;
    }
    // A page is kept only when it has more than PAGE_MIN_CHARS characters. Example: a
    // 150-character text equals its own 200-character prefix, so it is skipped.
    const bool too_short = platform::utf8_prefix(text, PAGE_MIN_CHARS).size() == text.size();
    if (too_short) continue;
    pages.push_back({result.title, result.url, std::move(text)});
  }
  return pages;
}

}  // namespace quorvel::engine::search
