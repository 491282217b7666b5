// What search providers and the pages their results name send back: any
// bytes, read as a results page, as each keyed provider's JSON reply and as
// a page whose text is wanted. None may crash; results keep to the count
// asked for, and a page's text keeps to its limit and is valid UTF-8.

#include <cstdlib>

#include "engine/search_parsers.h"
#include "fuzz_input.h"
#include "platform/text.h"

using namespace quorvel;
using namespace quorvel::engine::search;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::size_t n = in.byte() % 12;
  const std::size_t max_chars = 1 + in.byte() % 64;
  const std::string_view text = in.rest();

  if (parse_duckduckgo(text, n).size() > n) std::abort();
  for (auto parse : {parse_brave, parse_serper, parse_tavily}) {
    try {
      const std::vector<SearchResult> results = parse(text, n);
      if (results.size() > n) std::abort();
      for (const SearchResult& r : results)
        if (r.url.empty()) std::abort();
    } catch (const SearchError&) {
      // not JSON: the provider's call reports it
    }
  }
  for (const std::size_t limit : {max_chars, PAGE_TEXT_CHARS}) {
    const std::string page = page_text(text, limit);
    if (!platform::is_valid_utf8(page) || platform::utf8_prefix(page, limit).size() != page.size()) std::abort();
  }
  (void)strip_markup(text);
  return 0;
}
