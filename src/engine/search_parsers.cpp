#include "engine/search_parsers.h"

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/pattern.h"
#include "platform/text.h"

namespace quorvel::engine::search {

namespace {

using json = nlohmann::json;

// Windows-1252's characters for the C1 code points, which is what pages
// that write "&#150;" mean (U+0000 where the code point stands for itself).
constexpr char32_t WINDOWS_1252[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E,
    0x0178};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (platform::ascii_lower(c) - 'a' + 10); }

// The character a numeric reference names, as browsers read it.
char32_t numeric_character(unsigned long long code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
  if (code >= 0x80 && code <= 0x9F && WINDOWS_1252[code - 0x80]) return WINDOWS_1252[code - 0x80];
  return static_cast<char32_t>(code);
}

// Decodes the reference at text[i] (an "&") into `out`; returns the bytes
// it took, 0 when there is no reference there.
std::size_t decode_one(std::string_view text, std::size_t i, std::string& out) {
  std::size_t j = i + 1;
  if (j < text.size() && text[j] == '#') {
    const bool hex = j + 1 < text.size() && (text[j + 1] == 'x' || text[j + 1] == 'X');
    j += hex ? 2 : 1;
    const std::size_t digits = j;
    unsigned long long code = 0;
    for (; j < text.size() && (hex ? is_hex(text[j]) : is_digit(text[j])); ++j) {
      if (code <= 0x10FFFF) code = code * (hex ? 16 : 10) + (hex ? hex_value(text[j]) : text[j] - '0');
    }
    if (j == digits) return 0;
    if (j < text.size() && text[j] == ';') ++j;
    platform::append_utf8(numeric_character(code), out);
    return j - i;
  }
  while (j < text.size() && is_alnum(text[j])) ++j;
  if (j == i + 1 || j >= text.size() || text[j] != ';') return 0;
  const std::string name(text.substr(i + 1, j - i - 1));
  if (name == "apos") {
    out += '\'';
    return j + 1 - i;
  }
  const htmlEntityDesc* entity = htmlEntityLookup(reinterpret_cast<const xmlChar*>(name.c_str()));
  if (!entity) return 0;
  platform::append_utf8(entity->value, out);
  return j + 1 - i;
}

// "%41%C3%A9" as the bytes it stands for; a "%" not followed by two
// hexadecimal digits stays as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return platform::valid_utf8(out);
}

// The URL a DuckDuckGo result link leads to.
std::string result_url(std::string_view href) {
  const std::size_t at = href.find("uddg=");
  if (at == std::string_view::npos) return decode_references(href);
  std::string_view value = href.substr(at + 5);
  value = value.substr(0, value.find('&'));
  return percent_decoded(value);
}

// The text of `key` in `entry`, "" when it is missing or not text.
std::string text_of(const json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

struct Fields {
  const char* url;
  const char* title;
  const char* snippet;
};

// Results out of the list found at `path` in a JSON reply.
std::vector<SearchResult> parse_list(std::string_view reply, std::initializer_list<const char*> path, Fields fields,
                                     std::size_t n) {
  const json root = json::parse(platform::valid_utf8(reply), nullptr, false);
  if (root.is_discarded()) throw SearchError("the search provider's reply is not JSON");
  const json* list = &root;
  for (const char* step : path) {
    if (!list->is_object()) return {};
    const auto it = list->find(step);
    if (it == list->end()) return {};
    list = &*it;
  }
  if (!list->is_array()) return {};
  std::vector<SearchResult> results;
  for (std::size_t i = 0; i < list->size() && i < n; ++i) {
    const json& entry = (*list)[i];
    if (!entry.is_object()) continue;
    std::string url = text_of(entry, fields.url);
    if (url.empty()) continue;
    results.push_back({strip_markup(text_of(entry, fields.title)), std::move(url),
                       strip_markup(text_of(entry, fields.snippet))});
  }
  return results;
}

void init_parser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

bool dropped_element(const xmlNode* node) {
  static constexpr std::string_view DROPPED[] = {"script", "style", "noscript", "template", "svg", "head"};
  const std::string_view name = node->name ? reinterpret_cast<const char*>(node->name) : "";
  for (std::string_view d : DROPPED) {
    if (platform::iequals(name, d)) return true;
  }
  return false;
}

// The text of the nodes from `first` on and all under them, each element's
// start and end a space. Walked without recursion: a page's nesting is
// outside input.
std::string visible_text(const xmlNode* first) {
  std::string out;
  const xmlNode* node = first;
  while (node) {
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      if (node->content) out += reinterpret_cast<const char*>(node->content);
    } else if (node->type == XML_COMMENT_NODE || node->type == XML_PI_NODE) {
      out += ' ';
    } else if (node->type == XML_ELEMENT_NODE && !dropped_element(node)) {
      out += ' ';
      if (node->children) {
        node = node->children;
        continue;
      }
      out += ' ';
    }
    while (!node->next) {
      node = node->parent;
      if (!node || node->type != XML_ELEMENT_NODE) return out;
      out += ' ';
    }
    node = node->next;
  }
  return out;
}

}  // namespace

std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t run = 0;
  for (std::size_t i = text.find('&'); i != std::string_view::npos; i = text.find('&', i)) {
    std::string decoded;
    const std::size_t taken = decode_one(text, i, decoded);
    if (taken == 0) {
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    out += decoded;
    i += taken;
    run = i;
  }
  out.append(text.substr(run));
  return out;
}

std::string strip_markup(std::string_view html) {
  std::string text;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t open = html.find('<', i);
    const std::size_t close = open == std::string_view::npos ? open : html.find('>', open);
    if (close == std::string_view::npos) break;
    text.append(html.substr(i, open - i));
    i = close + 1;
  }
  if (i < html.size()) text.append(html.substr(i));
  return std::string(platform::trim_unicode(decode_references(platform::valid_utf8(text))));
}

std::vector<SearchResult> parse_duckduckgo(std::string_view page, std::size_t n) {
  static const platform::Pattern LINK(R"re(<a\s[^>]*class="result__a"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re",
                                      platform::Pattern::DOTALL);
  static const platform::Pattern SNIPPET(R"re(<a\s[^>]*class="result__snippet"[^>]*>(.*?)</a>)re",
                                         platform::Pattern::DOTALL);
  const std::string text = platform::valid_utf8(page);
  const std::vector<platform::Match> links = LINK.search_all(text);
  const std::vector<platform::Match> snippets = SNIPPET.search_all(text);
  std::vector<SearchResult> results;
  for (std::size_t i = 0; i < links.size() && i < n; ++i) {
    results.push_back({strip_markup(*links[i].group(2)), result_url(*links[i].group(1)),
                       i < snippets.size() ? strip_markup(*snippets[i].group(1)) : ""});
  }
  return results;
}

std::vector<SearchResult> parse_brave(std::string_view reply, std::size_t n) {
  return parse_list(reply, {"web", "results"}, {"url", "title", "description"}, n);
}

std::vector<SearchResult> parse_serper(std::string_view reply, std::size_t n) {
  return parse_list(reply, {"organic"}, {"link", "title", "snippet"}, n);
}

std::vector<SearchResult> parse_tavily(std::string_view reply, std::size_t n) {
  return parse_list(reply, {"results"}, {"url", "title", "content"}, n);
}

std::string page_text(std::string_view html, std::size_t max_chars) {
  init_parser();
  std::string text = platform::valid_utf8(html);
  if (text.size() > INT_MAX) text = std::string(platform::utf8_prefix(text, INT_MAX / 4));
  if (text.empty()) return "";
  // Without the implied html, head and body a top-level <noscript> never
  // closes and swallows the page; with them a <title> outside any <head>
  // counts as head, as a browser shows it (not in the page). No depth
  // limit: text below the parser's usual 256 levels would be lost.
  constexpr int OPTIONS =
      HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_COMPACT | XML_PARSE_HUGE;
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      htmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", OPTIONS), xmlFreeDoc);
  if (!doc) return "";
  return std::string(platform::utf8_prefix(platform::collapse_spaces(visible_text(doc->children)), max_chars));
}

}  // namespace quorvel::engine::search
