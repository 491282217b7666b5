#include "engine/chat_title.h"

#include <cstdint>
#include <string_view>

#include "platform/text.h"

namespace quorvel::engine {

namespace {

constexpr std::string_view UNTITLED = "New chat";
constexpr std::string_view ELLIPSIS = "\u2026";

// One character of UTF-8 text starting at `i`: its code point and length.
// A byte that does not begin a well-formed character counts as a character
// of its own, so odd text still gets a title.
platform::Utf8Char char_at(std::string_view s, std::size_t i) {
  const platform::Utf8Char c = platform::decode_utf8(s, i);
  if (c.length) return c;
  return {static_cast<unsigned char>(s[i]), 1, false};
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
    const platform::Utf8Char c = char_at(text, i);
    if (platform::is_unicode_space(c.code)) {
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
