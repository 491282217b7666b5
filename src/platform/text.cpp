/*
 * Byte-level helpers for UTF-8 strings: ASCII case changes and comparison, a strict decoder and an
 * encoder, and functions that repair, trim, collapse, cut or count text by whole characters.
 * decode_utf8 is the common primitive: the later functions walk a string by the length it reports,
 * where a length of 0 means the byte there does not start a valid character. random_id turns bytes
 * from libsodium's random source into a 32-character hex identifier.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdio>

#include <sodium.h>

#include <stdexcept>

namespace quorvel::platform {

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string fixed(double value, int decimals) {
  char text[64];
  // Rounds to the given number of decimals as printf does, so fixed(3.14159, 2) gives "3.14".
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  // Only ASCII a-z are changed; every other byte, including the parts of multibyte characters,
  // passes through.
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_control_characters(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The C1 controls U+0080..U+009F are encoded as C2 80..C2 9F, so they are caught at their lead
    // byte.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Requires i < s.size(). Returns the code point and its byte length, or length 0 when the byte at
// i does not begin a valid sequence, with truncated set when a valid start runs into the end of s.
// Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9 with length 2.
Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  Utf8Char out;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, false};
  std::size_t need;
  char32_t code;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte: no overlongs, no surrogates
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3, code = c & 0x0F;
    // E0 needs a second byte of A0 or more and F0 one of 90 or more, which rules out overlong
    // forms. ED stops at 9F to exclude surrogates, and F4 stops at 8F to stay within U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4, code = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return out;
  }
  for (std::size_t k = 1; k < need; ++k) {
    // Only running off the end counts as truncated; a wrong byte before the end makes the sequence
    // plainly invalid.
    if (i + k >= s.size()) {
      out.truncated = true;
      return out;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return out;
    code = (code << 6) | (b & 0x3F);
  }
  return {code, need, false};
}

void append_utf8(char32_t c, std::string& out) {
  // Surrogates and values past U+10FFFF cannot be encoded and become U+FFFD. Example: U+00E9 gives
  // C3 A9.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decode_utf8(s, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_valid_utf8(std::string_view s, std::string& out, std::string& tail) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char ch = decode_utf8(s, i);
    if (ch.length) {
      i += ch.length;
      continue;
    }
    // The bytes from run to i were all valid and are copied in one piece; the bad byte at i is
    // then dropped.
    out.append(s.substr(run, i - run));
    // A cut-off sequence can only sit at the end of the text, so everything from i goes to tail
    // and out stops before it. When there is none, tail is left untouched.
    if (ch.truncated) {
      tail.assign(s.substr(i));
      return;
    }
    run = ++i;
  }
  out.append(s.substr(run));
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  std::string tail;
  append_valid_utf8(s, out, tail);
  // A cut-off sequence at the end is dropped, so "a\xC3" gives "a".
  return out;
}

namespace {

// The length of the Unicode space at s[i], 0 when there is none there.
std::size_t space_at(std::string_view s, std::size_t i) {
  const Utf8Char c = decode_utf8(s, i);
  return c.length && is_unicode_space(c.code) ? c.length : 0;
}

// The length of the Unicode space that ends at s[end - 1], 0 when none.
std::size_t space_before(std::string_view s, std::size_t end) {
  // The longest space is three bytes (U+3000 is E3 80 80), so only starts 1 to 3 bytes back are
  // tried. The first start that decodes to exactly the remaining length is the final character.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const std::size_t start = end - len;
    const Utf8Char c = decode_utf8(s, start);
    if (c.length == len) return is_unicode_space(c.code) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = space_at(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = space_before(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

std::string collapse_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t space = space_at(s, i);
    if (space) {
      // A gap is remembered only after some output and written only before a later character, so
      // leading and trailing spaces vanish. Example: "  a \t b " gives "a b".
      gap = !out.empty();
      i += space;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    // An invalid byte is copied as a unit of one, so the loop always advances.
    const std::size_t n = std::max<std::size_t>(decode_utf8(s, i).length, 1);
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    const std::size_t len = decode_utf8(s, i).length;
    // An invalid byte counts as one character, the same way utf8_length counts it.
    i += len ? len : 1;
  }
  return s.substr(0, i);
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += std::max<std::size_t>(decode_utf8(s, i).length, 1);
  return n;
}

std::string random_id() {
  // sodium_init runs once, on the first call, and later calls reuse its result.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("the system's random source is unavailable");
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // Sets the version and variant bits of a random (version 4) UUID; the 32 hex digits are written
  // without dashes.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char v : b) {
    id += HEX[v >> 4];
    id += HEX[v & 0x0F];
  }
  return id;
}

}  // namespace quorvel::platform
