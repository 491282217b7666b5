// What search providers and pages send back, read as text: references,
// markup, DuckDuckGo's results page, the keyed providers' JSON, and the
// visible text of a page. No network here; the same functions take the
// bytes the network brings.

#include "engine/search_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search_results.h"

namespace quorvel::engine::search {
namespace {

// Named, decimal and hex references are all decoded, and a numeric one without its semicolon is
// still read ("&#68 " gives "D "). Unknown names, bare ampersands and empty numbers stay as typed.
// Output is never decoded a second time, so "&amp;lt;" ends as "&lt;".
TEST(SearchText, ReferencesAreDecodedAsBrowsersReadThem) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&#39;&apos;", "&<>\"''"},
      {"caf&eacute; &copy; &nbsp;!", "caf\u00e9 \u00a9 \u00a0!"},
      {"&#65;&#x42;&#X43;&#68 &#x45", "ABCD E"},
      {"&#150; &#x80;", "\u2013 \u20ac"},                         // C1 code points as Windows-1252
      {"&#0;&#xD800;&#x110000;&#99999999999;", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // no character
      {"&unknown; &amp & alone &#; &#x; &", "&unknown; &amp & alone &#; &#x; &"},
      {"&amp;lt;", "&lt;"},  // decoded once
  };
  for (const auto& c : cases) EXPECT_EQ(decode_references(c.in), c.out) << c.in;
}

// Tags go first and references are decoded after, so "&lt;b&gt;" survives as the text "<b>" while
// a real "<b>" is gone. The ends are trimmed of whitespace, no-break and ideographic spaces
// included, and a byte that is not valid UTF-8 is dropped.
TEST(SearchText, MarkupIsDeletedBeforeReferencesAreDecoded) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"<b>Hi</b> &amp; <i class=\"x\">there</i>", "Hi & there"},
      {"&lt;b&gt;literal&lt;/b&gt;", "<b>literal</b>"},
      {"  a < b  ", "a < b"},  // no ">" after the "<": not a tag
      {"x<br/>y", "xy"},
      {"\u00a0 <span>padded</span>\u3000\n", "padded"},
      {"bad\xFF byte", "bad byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_markup(c.in), c.out) << c.in;
}

// A DuckDuckGo page as it comes: links through its redirector with the
// target in "uddg=", a direct link, a link whose href comes before the
// class (not a result), and fewer snippets than links.
const char* const DUCKDUCKGO_PAGE = R"(<html><body>
<div class="result"><h2 class="result__title">
<a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fx%3D1%26y%3D%C3%A9&amp;rut=abc">Example <b>A</b> &amp; co</a>
</h2><a class="result__snippet" href="//duckduckgo.com/l/?uddg=x">First <b>snippet</b>&#x27;s
text</a></div>
<a href="https://ignored.example/" class="result__a">href before class</a>
<div class="result"><a class="result__a" href="https://direct.example/?a=1&amp;b=2">Direct</a>
<a class="result__snippet">Second</a></div>
<div class="result"><a class="result__a" data-x="1" href="https://third.example/">Third
</a></div>
</body></html>)";

// Four anchors carry class "result__a" but three results are expected, because the one whose href
// comes before its class is skipped. The redirector's uddg value is cut at the "&" that "&amp;"
// stands for and then percent-decoded, so %26 becomes "&" and %C3%A9 becomes "é". Snippets pair
// with results in order; the third has none and gets "".
TEST(SearchText, DuckDuckGoResultsComeInPageOrderWithTheirTargets) {
  const std::vector<SearchResult> all{
      {"Example A & co", "https://example.com/a?x=1&y=\u00e9", "First snippet's\ntext"},
      {"Direct", "https://direct.example/?a=1&b=2", "Second"},
      {"Third", "https://third.example/", ""},
  };
  EXPECT_EQ(parse_duckduckgo(DUCKDUCKGO_PAGE, 5), all);
  // The second argument caps the count: 2 keeps the first two in page order, while 5 exceeds the
  // page and returns all three.
  EXPECT_EQ(parse_duckduckgo(DUCKDUCKGO_PAGE, 2), std::vector<SearchResult>(all.begin(), all.begin() + 2));
  // A cap of zero, or a page without result anchors, gives an empty list, not an error.
  EXPECT_TRUE(parse_duckduckgo(DUCKDUCKGO_PAGE, 0).empty());
  EXPECT_TRUE(parse_duckduckgo("<html>No results.</html>", 5).empty());
}

// Only the first n entries are looked at, and among them only those with a non-empty string
// address are kept. For brave, n = 4 covers One, the empty address, the bare 7 and Two, so "Beyond
// n" is never reached. A title or snippet of the wrong type becomes "" without dropping the entry.
// JSON of an unexpected shape gives an empty list.
TEST(SearchText, KeyedProvidersGiveTheEntriesWithAnAddressAmongTheFirstN) {
  using Parser = std::vector<SearchResult> (*)(std::string_view, std::size_t);
  const struct {
    const char* what;
    Parser parse;
    std::string reply;
    std::size_t n;
    std::vector<SearchResult> out;
  } cases[] = {
      {"brave", parse_brave,
       R"({"web": {"results": [{"title": "<strong>One</strong>", "url": "https://one.example/", "description": "d &amp; 1"},
          {"title": "No address", "url": ""}, 7, {"title": "Two", "url": "https://two.example/"},
          {"title": "Beyond n", "url": "https://four.example/"}]}})",
       4,
       {{"One", "https://one.example/", "d & 1"}, {"Two", "https://two.example/", ""}}},
      {"serper", parse_serper,
       R"({"organic": [{"title": "S", "link": "https://s.example/", "snippet": "<em>s</em>"},
          {"title": "T", "link": null}, {"title": 5, "link": "https://t.example/", "snippet": ["x"]}]})",
       10,
       {{"S", "https://s.example/", "s"}, {"", "https://t.example/", ""}}},
      {"tavily", parse_tavily,
       R"({"results": [{"title": "T", "url": "https://t.example/", "content": "c"}, {"url": "https://u.example/"}]})",
       1,
       {{"T", "https://t.example/", "c"}}},
      {"brave without web results", parse_brave, R"({"query": {"original": "x"}})", 5, {}},
      {"serper with a list of another shape", parse_serper, R"({"organic": {"title": "x"}})", 5, {}},
      {"tavily answering an array", parse_tavily, R"([1, 2])", 5, {}},
      {"invalid UTF-8 dropped", parse_tavily,
       "{\"results\": [{\"title\": \"caf\xC3\xA9\xFF\", \"url\": \"https://x.example/\"}]}", 5,
       {{"caf\u00e9", "https://x.example/", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.reply, c.n), c.out) << c.what;

  // A reply that is not JSON at all, or is empty, throws SearchError from every provider.
  for (Parser parse : {Parser{parse_brave}, Parser{parse_serper}, Parser{parse_tavily}}) {
    EXPECT_THROW(parse("<html>rate limited</html>", 5), SearchError);
    EXPECT_THROW(parse("", 5), SearchError);
  }
}

// Script, style, head, noscript, template and svg are dropped with their content, whatever the
// case of the tag name. Every other tag or comment becomes a space. References are decoded,
// whitespace runs become one space and the ends are trimmed. Bytes are read as UTF-8 whatever
// charset the page declares.
TEST(SearchText, PageTextIsWhatABrowserShowsInOneLine) {
  const struct {
    const char* what;
    std::string html;
    std::string text;
  } cases[] = {
      {"scripts and styles across lines, in any case",
       "<p>Keep</p><SCRIPT type=\"x\">\nvar a = '<p>not text</p>';\n</SCRIPT><Style>\nb { color: red }\n</STYLE>after",
       "Keep after"},
      {"head with its title",
       "<html><HEAD><title>Title</title><meta charset=\"utf-8\"></HEAD><body>Body</body></html>", "Body"},
      {"noscript, template and svg",
       "<noscript>enable js</noscript><template><p>later</p></template><svg><text>drawn</text></svg>seen", "seen"},
      {"every other tag a space", "he<b>llo</b><br>wor<!-- note -->ld", "he llo wor ld"},
      {"references decoded", "a &amp; b &lt;tag&gt; &eacute;&#233;&#xE9; &quot;q&quot;",
       "a & b <tag> \u00e9\u00e9\u00e9 \"q\""},
      {"whitespace runs, non-breaking spaces included", "  one\n\n\ttwo &nbsp; \u3000three  ", "one two three"},
      {"unclosed markup", "<p>open <b>bold <i>italic", "open bold italic"},
      {"the page's own charset does not override UTF-8",
       "<meta charset=\"iso-8859-1\"><p>caf\xC3\xA9</p>", "caf\u00e9"},
      {"invalid bytes dropped", "<p>a\xFF\xFE" "b</p>", "ab"},
      {"nothing visible", "<script>only()</script>", ""},
      {"not HTML at all", "plain words", "plain words"},
      {"a title outside a head is not page text", "<title>Title</title><p>Body</p>", "Body"},
      {"noscript first", "<noscript>enable js</noscript>seen", "seen"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(page_text(c.html), c.text) << c.what;
}

// The default limit is PAGE_TEXT_CHARS characters: 3000 "é" are 6000 bytes, yet PAGE_TEXT_CHARS
// whole "é" are kept. A second argument overrides the limit, and 4 gives "ab c", the space
// counting as one.
TEST(SearchText, PageTextKeepsItsFirstCharactersOnly) {
  EXPECT_EQ(page_text("<p>" + std::string(5000, 'x') + "</p>"), std::string(PAGE_TEXT_CHARS, 'x'));
  std::string accents;
  for (int i = 0; i < 3000; ++i) accents += "\u00e9";
  std::string kept;
  for (std::size_t i = 0; i < PAGE_TEXT_CHARS; ++i) kept += "\u00e9";
  EXPECT_EQ(page_text(accents), kept) << "characters are counted, not bytes";
  EXPECT_EQ(page_text("<p>ab cd</p>", 4), "ab c");
}

// 100000 unclosed divs must still yield their text, so nesting depth must not make page_text fail.
TEST(SearchText, DeeplyNestedPagesAreRead) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "deep";
  EXPECT_EQ(page_text(html), "deep");
}

}  // namespace
}  // namespace quorvel::engine::search
