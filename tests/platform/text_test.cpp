// The shared text helpers: blanks, case, UTF-8 and ids, each as a table of
// inputs that earlier copies of these helpers disagreed on.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quorvel::platform {
namespace {

// Only space, tab, newline, carriage return, form feed and vertical tab count as blanks here. The
// last case is built with an explicit length of 3 because a plain literal would end at its first
// NUL, and those NULs must survive trimming.
TEST(Text, TrimRemovesExactlyTheSixAsciiBlanks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\r\f\v", ""},
      {"\f\vkey\v\f", "key"},
      {"  two words  ", "two words"},
      {"\xC2\xA0nbsp\xC2\xA0", "\xC2\xA0nbsp\xC2\xA0"},  // not ASCII: kept
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

// to_lower and iequals change only A to Z, so multibyte letters compare by their raw bytes and
// differ by case; texts of different length are never equal.
TEST(Text, CaseTouchesAsciiLettersOnly) {
  EXPECT_EQ(to_lower("Content-LENGTH \xC3\x84Z"), "content-length \xC3\x84z");
  EXPECT_TRUE(iequals("ChatML", "chatml"));
  EXPECT_FALSE(iequals("chatml", "chatm"));
  EXPECT_FALSE(iequals("\xC3\x84", "\xC3\xA4"));
}

// Tab and NUL are C0 controls and the two-byte character in the c1 case is a C1 control; no-break
// space and line separator are printable and must not be flagged.
TEST(Text, ControlCharactersAreC0DelAndC1) {
  const struct {
    std::string text;
    bool control;
  } cases[] = {
      {"plain name.gguf", false},   {"tab\there", true},         {std::string("nul\0", 4), true},
      {"del\x7f", true},            {"c1 \xC2\x85 next line", true}, {"no-break \xC2\xA0 space", false},
      {"\xE2\x80\xA8 line separator", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_control_characters(c.text), c.control) << c.text;
}

// decode_utf8 reads one character at offset 0 and reports length 0 for any malformed start. It
// sets truncated only when the input ends inside an otherwise valid sequence, as in the cut-off
// case.
TEST(Text, Utf8DecodingAcceptsOnlyWellFormedCharacters) {
  const struct {
    const char* what;
    std::string bytes;
    std::size_t length;
    bool truncated;
    char32_t code;
  } cases[] = {
      {"ascii", "a", 1, false, U'a'},
      {"two bytes", "\xC3\xA4", 2, false, U'\u00E4'},
      {"three bytes", "\xE2\x82\xAC", 3, false, U'\u20AC'},
      {"four bytes", "\xF0\x9F\x98\x80", 4, false, U'\U0001F600'},
      {"overlong two", "\xC0\xAF", 0, false, 0},
      {"overlong three", "\xE0\x80\xAF", 0, false, 0},
      {"surrogate", "\xED\xA0\x80", 0, false, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, false, 0},
      {"lone continuation", "\x80", 0, false, 0},
      {"cut off", "\xE2\x82", 0, true, 0},
      {"bad second byte", "\xE2\x28\xA1", 0, false, 0},
  };
  for (const auto& c : cases) {
    const Utf8Char ch = decode_utf8(c.bytes, 0);
    EXPECT_EQ(ch.length, c.length) << c.what;
    EXPECT_EQ(ch.truncated, c.truncated) << c.what;
    EXPECT_EQ(ch.code, c.code) << c.what;
    // Each case holds at most one character, so the whole text is valid exactly when that first
    // character consumes every byte.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.length == c.bytes.size()) << c.what;
    // Rejected inputs have no code point, so only accepted ones are encoded back and compared.
    if (c.length == 0) continue;
    std::string encoded;
    append_utf8(c.code, encoded);
    EXPECT_EQ(encoded, c.bytes) << c.what << ": encoding gives the same bytes back";
  }
  // A surrogate and a value above U+10FFFF cannot be encoded, so append_utf8 writes the
  // replacement character's three bytes instead.
  for (char32_t no_character : {char32_t{0xD800}, char32_t{0x110000}}) {
    std::string encoded;
    append_utf8(no_character, encoded);
    EXPECT_EQ(encoded, "\xEF\xBF\xBD");
  }
}

// The stray 0x80 is dropped, but the sequence cut off at the end goes to tail rather than out. The
// caller prepends tail to the next chunk, so the character completes across the two calls and tail
// ends empty.
TEST(Text, ValidCharactersAreKeptAndACutOffOneWaitsForTheRest) {
  std::string out, tail;
  append_valid_utf8("a\x80" "b\xE2\x82", out, tail);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(tail, "\xE2\x82");
  std::string joined = tail + "\xAC!";
  tail.clear();
  append_valid_utf8(joined, out, tail);
  EXPECT_EQ(out, "ab\xE2\x82\xAC!");
  EXPECT_EQ(tail, "");
}

// In the third case valid_utf8 drops both the stray byte and the incomplete end, keeping " x",
// while trim_unicode and collapse_spaces return that malformed input as it is. collapse_spaces
// turns each inner run of mixed spaces, such as an ideographic space, a newline and a space, into
// one ASCII space and also trims.
TEST(Text, UnicodeSpacesAreTrimmedAndCollapsedWithoutTouchingOtherBytes) {
  const struct {
    std::string in;
    std::string valid;      // valid_utf8
    std::string trimmed;    // trim_unicode
    std::string collapsed;  // collapse_spaces
  } cases[] = {
      {"  a  b  ", "  a  b  ", "a  b", "a b"},
      {"\xC2\xA0\t a\xE3\x80\x80\n b \xE2\x80\xA8", "\xC2\xA0\t a\xE3\x80\x80\n b \xE2\x80\xA8",
       "a\xE3\x80\x80\n b", "a b"},
      {"\x80 x\xE2\x82", " x", "\x80 x\xE2\x82", "\x80 x\xE2\x82"},
      {"\xC3\xA9\xC2\xA0", "\xC3\xA9\xC2\xA0", "\xC3\xA9", "\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B", "\xE2\x80\x8B"},  // zero-width space is no space
      {" \t ", " \t ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(trim_unicode(c.in), c.trimmed) << c.in;
    EXPECT_EQ(collapse_spaces(c.in), c.collapsed) << c.in;
  }
}

// utf8_prefix counts characters rather than bytes, and each malformed byte counts as one
// character: in the last case the two 0x80 bytes fill n = 2.
TEST(Text, PrefixCountsCharactersAndNeverSplitsOne) {
  const struct {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"h\xC3\xA4llo", 2, "h\xC3\xA4"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
      {"abc", 10, "abc"},
      {"\x80\x80x", 2, "\x80\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_prefix(c.in, c.n), c.out) << c.in << " " << c.n;
  // The length counts the same way: its prefix is the whole text.
  for (const std::string s : {"h\xC3\xA4llo", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", "", "\x80\x80x", "\xC3"}) {
    EXPECT_EQ(utf8_prefix(s, utf8_length(s)), s) << s;
    if (!s.empty()) EXPECT_NE(utf8_prefix(s, utf8_length(s) - 1), s) << s;
  }
  EXPECT_EQ(utf8_length("h\xC3\xA4llo"), 5u);
}

// Expects 32 lowercase hex digits with no dashes. Position 12 holds the version digit 4 and
// position 16 the variant digit, one of 8, 9, a or b. All 64 draws must differ.
TEST(Text, RandomIdsAreVersion4UuidsInLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = random_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace quorvel::platform
