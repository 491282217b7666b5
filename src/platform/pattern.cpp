/*
 * Wraps the 8-bit PCRE2 API. A Pattern owns one compiled program. Each search makes its own match
 * data and uses one shared, read-only match context that carries the limits, so searches on one
 * Pattern share only read-only state. A Match copies the offset vector but only views the searched
 * text, so that text must outlive it. search_all chains search from the end of each match, and
 * replace rebuilds the text from the gaps between matches plus the expanded replacement.
 */
#include "platform/pattern.h"

// Selects the 8-bit functions behind the unsuffixed pcre2_* names, so it must come before the
// header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

namespace quorvel::platform {

namespace {

// Enough for every pattern the program has on any text it is given; a
// runaway backtrack ends here as "no match" within milliseconds.
constexpr std::uint32_t MATCH_LIMIT = 5'000'000;
constexpr std::uint32_t DEPTH_LIMIT = 100'000;

pcre2_code* as_code(void* code) { return static_cast<pcre2_code*>(code); }

struct MatchContext {
  pcre2_match_context* context;
  MatchContext() : context(pcre2_match_context_create(nullptr)) {
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
  }
  ~MatchContext() { pcre2_match_context_free(context); }
};

const MatchContext& match_context() {
  static const MatchContext shared;  // read-only once made, so shared by every thread
  return shared;
}

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Skips UTF-8 continuation bytes (10xxxxxx) to reach the first byte of the next character. Called
// with at equal to text.size(), it returns text.size() + 1.
std::size_t next_character(std::string_view text, std::size_t at) {
  ++at;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

std::optional<std::string_view> Match::group(std::size_t index) const {
  // The begin and end of group n sit at 2n and 2n+1, and PCRE2_UNSET marks a group that took no
  // part in the match.
  if (2 * index + 1 >= offsets_.size() || offsets_[2 * index] == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(offsets_[2 * index], offsets_[2 * index + 1] - offsets_[2 * index]);
}

std::size_t Match::begin(std::size_t index) const {
  if (2 * index + 1 >= offsets_.size() || offsets_[2 * index] == PCRE2_UNSET) return std::string_view::npos;
  return offsets_[2 * index];
}

std::size_t Match::end(std::size_t index) const {
  if (2 * index + 1 >= offsets_.size() || offsets_[2 * index] == PCRE2_UNSET) return std::string_view::npos;
  return offsets_[2 * index + 1];
}

Pattern::Pattern(std::string_view pattern, unsigned options) {
  // UCP makes \d, \w and \s follow Unicode properties, and MATCH_INVALID_UTF lets invalid bytes be
  // searched instead of rejected.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options & CASELESS) flags |= PCRE2_CASELESS;
  if (options & DOTALL) flags |= PCRE2_DOTALL;
  if (options & MULTILINE) flags |= PCRE2_MULTILINE;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                   &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw PatternError("pattern error at offset " + std::to_string(offset) + ": " +
                       reinterpret_cast<const char*>(message));
  }
  // Without a JIT on this machine the interpreter runs the same pattern.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(as_code(code_)); }

Pattern::Pattern(Pattern&& other) noexcept : code_(other.code_) { other.code_ = nullptr; }

Pattern& Pattern::operator=(Pattern&& other) noexcept {
  if (this != &other) {
    pcre2_code_free(as_code(code_));
    code_ = other.code_;
    other.code_ = nullptr;
  }
  return *this;
}

std::optional<Match> Pattern::search(std::string_view text, std::size_t from) const {
  // from equal to text.size() is allowed, so an empty match at the very end of the text can still
  // be found.
  if (from > text.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(as_code(code_), nullptr));
  const int found = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0,
                                data.get(), match_context().context);
  if (found <= 0) return std::nullopt;  // no match, a limit reached, or a bad start offset
  // The count is the number of captures plus one, so every group, set or not, gets a begin/end
  // pair.
  const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
  Match match;
  match.subject_ = text;
  match.offsets_.assign(vector, vector + 2 * pairs);
  return match;
}

std::vector<Match> Pattern::search_all(std::string_view text) const {
  std::vector<Match> matches;
  std::size_t from = 0;
  while (std::optional<Match> match = search(text, from)) {
    const std::size_t begin = match->begin(), end = match->end();
    matches.push_back(std::move(*match));
    // An empty match would be found again at the same place, so the next search starts one whole
    // character later. Example: x* on "ab" matches empty at 0, 1 and 2; after the match at 2,
    // next_character gives 3 > 2 and the loop ends.
    from = end > begin ? end : next_character(text, end);
    if (from > text.size()) break;
  }
  return matches;
}

std::string Pattern::replace(std::string_view text, std::string_view replacement, bool once) const {
  std::vector<Match> matches;
  if (once) {
    if (std::optional<Match> first = search(text)) matches.push_back(std::move(*first));
  } else {
    matches = search_all(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  for (const Match& match : matches) {
    out.append(text.substr(kept, match.begin() - kept));
    for (std::size_t i = 0; i < replacement.size(); ++i) {
      if (replacement[i] != '$' || i + 1 == replacement.size()) {
        out += replacement[i];
        continue;
      }
      std::size_t at = i + 1;
      const bool braced = replacement[at] == '{';
      if (replacement[at] == '$') {
        out += '$';
        i = at;
        continue;
      }
      if (braced) ++at;
      std::size_t index = 0, digits = 0;
      // All the digits that follow form the group number, so $12 means group 12, never group 1
      // followed by a 2.
      while (at < replacement.size() && replacement[at] >= '0' && replacement[at] <= '9') {
        index = index * 10 + static_cast<std::size_t>(replacement[at] - '0');
        ++at;
        ++digits;
      }
      // Example: "$x" or "${1" holds no complete reference, so only the $ is written here and the
      // characters after it are copied on later rounds.
      if (digits == 0 || (braced && (at >= replacement.size() || replacement[at] != '}'))) {
        out += '$';  // not a reference: kept as written
        continue;
      }
      if (braced) ++at;
      // A group that is absent or took no part adds nothing. Example: "[${1}]" with group 1 = "ab"
      // gives "[ab]".
      if (std::optional<std::string_view> group = match.group(index)) out.append(*group);
      i = at - 1;
    }
    kept = match.end();
  }
  out.append(text.substr(kept));
  return out;
}

}  // namespace quorvel::platform
