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

}  // namespace quorvel::platform
