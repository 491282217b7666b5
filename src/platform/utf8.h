#pragma once
// Small helpers for UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform {

// The first `n` characters of UTF-8 text, never cutting one in half.
inline std::string utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

// True when the text holds a control character: C0 (tab and line ends
// included), DEL, or C1 in its UTF-8 form.
inline bool has_control_characters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace quorvel::platform
