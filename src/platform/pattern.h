#pragma once
// Regular expressions in Perl syntax over UTF-8 text, for the patterns the
// program matches messages and pages against (look-around, lazy repeats).
// A Pattern is compiled once and may then be used from any thread at once.
// Text that is not valid UTF-8 is searched all the same: a match never
// includes an invalid byte, and everything around one is found as usual.
//
// Matching is bounded: a pattern that would backtrack without end on some
// text gives "no match" for that text instead of hanging the caller.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// A pattern that does not compile; the message names the offset.
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One match: the whole match is group 0, the captures follow in order. A
// group that took no part in the match is none.
class Match {
 public:
  // The text of group `index`, or none when it did not take part (or there
  // is no such group).
  std::optional<std::string_view> group(std::size_t index) const;
  // Byte offsets of group `index` in the searched text ({npos, npos} when
  // it did not take part).
  std::size_t begin(std::size_t index = 0) const;
  std::size_t end(std::size_t index = 0) const;
  // Group 0's text.
  std::string_view text() const { return *group(0); }

 private:
  friend class Pattern;
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // begin, end per group
};

class Pattern {
 public:
  enum Option : unsigned {
    NONE = 0,
    CASELESS = 1u << 0,   // letters match in either case (Unicode-aware)
    DOTALL = 1u << 1,     // "." also matches a line break
    MULTILINE = 1u << 2,  // "^" and "$" match at every line
  };

  // Compiles `pattern` with `options` (an OR of Option). Throws PatternError.
  explicit Pattern(std::string_view pattern, unsigned options = NONE);
  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  Pattern(Pattern&& other) noexcept;
  Pattern& operator=(Pattern&& other) noexcept;

  // The first match starting at or after byte `from`, or none.
  std::optional<Match> search(std::string_view text, std::size_t from = 0) const;

  // Whether the pattern matches anywhere in `text`.
  bool found_in(std::string_view text) const { return search(text).has_value(); }

  // Every match from left to right, none overlapping; an empty match
  // advances by one character.
  std::vector<Match> search_all(std::string_view text) const;

  // `text` with every match replaced by `replacement`, in which "$n" or
  // "${n}" stands for group n and "$$" for a dollar sign. With `once`, only
  // the first match is replaced.
  std::string replace(std::string_view text, std::string_view replacement, bool once = false) const;

 private:
  void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace quorvel::platform
