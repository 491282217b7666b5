#pragma once
// The program's one set of small text helpers: blanks, ASCII case, UTF-8
// and random ids. Every layer uses these; none keeps a copy of its own.
//
// "Blank" is ASCII whitespace: space, tab, line feed, carriage return, form
// feed and vertical tab. Case changes touch ASCII letters only, which is
// what keys, modes, header names and file suffixes need.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::platform {

// True for the six ASCII blanks.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// `s` without blanks at either end (a view into `s`).
std::string_view trim(std::string_view s);

// `value` with `decimals` digits after the point, rounded as printf rounds
// ("2.5", "16").
std::string fixed(double value, int decimals);

// `c` with A-Z made a-z; any other byte unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z made a-z.
std::string to_lower(std::string_view s);

// `s` with a-z made A-Z.
std::string to_upper(std::string_view s);

// True when `a` and `b` differ at most in the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

// True for Unicode whitespace, which is what people paste: no-break and
// ideographic spaces as much as tabs and line breaks.
bool is_unicode_space(char32_t c);

// True when the text holds a control character: C0 (tab and line ends
// included), DEL, or C1 in its UTF-8 form.
bool has_control_characters(std::string_view s);

// One UTF-8 character read from text.
struct Utf8Char {
  char32_t code = 0;       // the code point; 0 when `length` is 0
  std::size_t length = 0;  // its bytes; 0 when the bytes there form no character
  bool truncated = false;  // they begin one that the end of the text cuts off
};

// The character at s[i] (i < s.size()). Well-formed UTF-8 only: no overlong
// forms, no surrogates, nothing above U+10FFFF.
Utf8Char decode_utf8(std::string_view s, std::size_t i);

// Appends `c` to `out` in UTF-8; a code point that is no character (a
// surrogate, or above U+10FFFF) is written as U+FFFD.
void append_utf8(char32_t c, std::string& out);

// True when the whole of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// Appends the whole characters of `s` to `out`, dropping bytes that form
// none; a character cut off at the end goes to `tail`, to be completed by
// the bytes that follow.
void append_valid_utf8(std::string_view s, std::string& out, std::string& tail);

// `s` with the bytes that form no character left out, a character cut off
// at the end included.
std::string valid_utf8(std::string_view s);

// `s` without Unicode whitespace at either end (a view into `s`); bytes
// that form no character are kept.
std::string_view trim_unicode(std::string_view s);

// `s` with every run of Unicode whitespace made one space and none left at
// either end; bytes that form no character are kept.
std::string collapse_spaces(std::string_view s);

// The first `n` characters of `s`; a byte that forms no character counts
// as one. Never cuts a character in half.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// The number of characters in `s`, counted as utf8_prefix() counts them.
std::size_t utf8_length(std::string_view s);

// A random version-4 UUID as 32 lower-case hexadecimal digits, from the
// system's secure random source.
std::string random_id();

}  // namespace quorvel::platform
