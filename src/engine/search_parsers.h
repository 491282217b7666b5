#pragma once
// What the search providers and the pages they name send back, read as
// text: results out of a provider's reply, the visible text out of a page.
// Pure functions of their input (no network, no configuration), any bytes
// accepted: invalid UTF-8 is dropped, broken markup and JSON are survived.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/web_search.h"

namespace quorvel::engine::search {

// How many characters of a page's text are kept unless a caller says.
inline constexpr std::size_t PAGE_TEXT_CHARS = 2800;

// `text` with its HTML character references decoded: named ones ("&amp;",
// "&eacute;", "&nbsp;"…, with their semicolon), decimal and hexadecimal
// ones (semicolon optional). A reference to no character becomes U+FFFD;
// one not known stays as it is.
std::string decode_references(std::string_view text);

// A provider's title or snippet as plain text: every tag (from "<" to the
// next ">") deleted, references decoded, Unicode whitespace trimmed.
std::string strip_markup(std::string_view html);

// The first `n` results of DuckDuckGo's HTML results page, in page order.
// A result is a link whose opening tag has class="result__a" followed in
// the same tag by an href; its text is the title, and the target of its
// "uddg=" parameter (percent-decoded) the URL, or the href itself when it
// has none. The i-th link takes the i-th class="result__snippet" text.
std::vector<SearchResult> parse_duckduckgo(std::string_view page, std::size_t n);

// Results of a keyed provider's JSON reply: of the first `n` entries of
// its list, those with a non-empty address, in order, without markup.
// Brave: web.results, url/title/description. Serper: organic,
// link/title/snippet. Tavily: results, url/title/content. A reply without
// the list (or of another shape) gives none. Throws SearchError when the
// reply is not JSON.
std::vector<SearchResult> parse_brave(std::string_view reply, std::size_t n);
std::vector<SearchResult> parse_serper(std::string_view reply, std::size_t n);
std::vector<SearchResult> parse_tavily(std::string_view reply, std::size_t n);

// The visible text of an HTML page: script, style, noscript, template, svg
// and head elements dropped with their content, every other tag a space,
// references decoded, each run of Unicode whitespace one space, trimmed,
// cut to its first `max_chars` characters.
std::string page_text(std::string_view html, std::size_t max_chars = PAGE_TEXT_CHARS);

}  // namespace quorvel::engine::search
