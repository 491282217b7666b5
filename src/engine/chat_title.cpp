#include "engine/chat_title.h"

#include <cstdint>
#include <string_view>

namespace quorvel::engine {

namespace {

constexpr std::string_view UNTITLED = "New chat";
constexpr std::string_view ELLIPSIS = "\u2026";

// One character of UTF-8 text starting at `i`: its code point and length.
// A byte that does not begin a well-formed character counts as a character
// of its own, so odd text still gets a title.
struct Char {
  char32_t code;
  std::size_t length;
};

Char char_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {b, 1};
  char32_t code = n == 1 ? b : b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {b, 1};
    code = (code << 6) | (c & 0x3F);
  }
  return {code, n};
}

// Whitespace as Unicode defines it, which is what people paste: no-break
// and ideographic spaces count as much as tabs and line breaks.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string chat_title(const std::vector<runtime::Message>& history) {
  const runtime::Message* first = nullptr;
  for (const runtime::Message& m : history) {
    if (m.role == "user") {
      first = &m;
      break;
    }
  }
  if (!first) return std::string(UNTITLED);

  const std::string_view text = first->content;
  std::string title;
  std::size_t chars = 0;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const Char c = char_at(text, i);
    if (is_space(c.code)) {
      gap = !title.empty();
    } else {
      if (chars == TITLE_CHARS) return title + std::string(ELLIPSIS);
      if (gap) {
        title += ' ';
        gap = false;
        if (++chars == TITLE_CHARS) return title + std::string(ELLIPSIS);
      }
      title.append(text.substr(i, c.length));
      ++chars;
    }
    i += c.length;
  }
  return title.empty() ? std::string(UNTITLED) : title;
}

}  // namespace quorvel::engine
