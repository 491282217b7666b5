/*
 * Builds the prompt the user gives another assistant, and turns the pasted answer into a list of
 * distinct third-person facts. Text is decoded from UTF-8 to UTF-32 so that every index and length
 * counts code points. parse_summary splits the text into lines and picks bullet lines, plain lines
 * or sentences as items. Each item then passes through cleaned and is_noise, and is cut to length
 * and deduplicated. The lead-in phrases are built once on first use and shared by all calls.
 */
#include "engine/memory_import.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "platform/text.h"

namespace quorvel::engine {

namespace {

using Text = std::u32string;

constexpr std::string_view PROMPT_BASE_HEAD =
    "Summarise everything you know about me as a plain bulleted list of short, factual statements \u2014 one fact "
    "per line. Include my background, preferences, work and projects, communication style, and any ongoing goals";
constexpr std::string_view PROMPT_BASE_TAIL =
    ". Write each fact in the third person (\"The user\u2026\"). No introduction, no closing remarks, no headings "
    "\u2014 just the list of facts.";

// A fact that begins with one of these (lower-cased) is the assistant
// talking about its answer, not about the user.
constexpr std::array<std::string_view, 33> NOISE_PREFIXES{
    "here",         "sure",        "of course",   "certainly",   "absolutely", "based on",   "from what",
    "i don't",      "i do not",    "as an ai",    "as a large language",       "note:",      "please note",
    "let me know",  "feel free",   "i hope",      "this is",     "below is",   "below are",  "the following",
    "in summary",   "to summarise", "to summarize", "summary",   "okay",       "ok,",        "alright",
    "happy to",     "i can",       "i'll",        "i will",      "remember,",  "disclaimer"};

// Second person to third, tried in order at the start of a fact.
struct PersonRule {
  std::u32string_view from;
  std::u32string_view to;
};
// Entries omit the leading "Y" because third_person checks it in either case. The first match
// wins, so "ou are" must come before "ou": otherwise "You are" would become "The user are".
constexpr std::array<PersonRule, 13> PERSON_RULES{{
    {U"ou're", U"The user is"},
    {U"ou\u2019re", U"The user is"},
    {U"ou are", U"The user is"},
    {U"ou have", U"The user has"},
    {U"ou like", U"The user likes"},
    {U"ou prefer", U"The user prefers"},
    {U"ou work", U"The user works"},
    {U"ou live", U"The user lives"},
    {U"ou enjoy", U"The user enjoys"},
    {U"ou want", U"The user wants"},
    {U"ou use", U"The user uses"},
    {U"our", U"The user's"},
    {U"ou", U"The user"},
}};

Text decode(std::string_view s) {
  Text out;
  for (std::size_t i = 0; i < s.size();) {
    const platform::Utf8Char c = platform::decode_utf8(s, i);
    // A zero length from decode_utf8 marks an undecodable byte; it becomes U+FFFD and decoding
    // moves on by one byte, so a bad byte never stalls the loop.
    if (c.length == 0) {
      out.push_back(U'\uFFFD');
      ++i;
    } else {
      out.push_back(c.code);
      i += c.length;
    }
  }
  return out;
}

std::string encode(const Text& t) {
  std::string out;
  for (char32_t c : t) platform::append_utf8(c, out);
  return out;
}

bool is_space(char32_t c) { return platform::is_unicode_space(c); }
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
// Only A–Z are folded, so lowering, lead-in matching and deduplication ignore case only for ASCII
// letters.
char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }
bool is_word_char(char32_t c) {
  // Every code point from 0x80 up counts as part of a word, including non-ASCII punctuation such
  // as the curly apostrophe.
  return is_digit(c) || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_' || c >= 0x80;
}

Text lowered(Text t) {
  std::transform(t.begin(), t.end(), t.begin(), lower);
  return t;
}

Text trimmed(const Text& t, const std::function<bool(char32_t)>& strip = is_space) {
  std::size_t b = 0, e = t.size();
  while (b < e && strip(t[b])) ++b;
  while (e > b && strip(t[e - 1])) --e;
  return t.substr(b, e - b);
}

std::size_t skip_spaces(const Text& t, std::size_t i) {
  while (i < t.size() && is_space(t[i])) ++i;
  return i;
}

std::size_t word_count(const Text& t) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i)
    if (!is_space(t[i]) && (i == 0 || is_space(t[i - 1]))) ++n;
  return n;
}

// The length of a bullet at the start of `line` (leading blanks, the mark
// and the blanks after it); nothing when the line has none.
std::optional<std::size_t> bullet_length(const Text& line) {
  static constexpr std::u32string_view MARKS = U"-*\u2022\u2013\u2014\u00B7\u25AA\u25E6\u2023";
  std::size_t i = skip_spaces(line, 0);
  if (i >= line.size()) return std::nullopt;
  // Examples: "  - x" gives 4, "12. x" gives 4 and "(3) x" gives 4, while "-x" and "12 x" give
  // none, because a blank must follow the mark.
  if (MARKS.find(line[i]) != std::u32string_view::npos) {
    ++i;
  } else if (is_digit(line[i])) {
    while (i < line.size() && is_digit(line[i])) ++i;
    if (i >= line.size() || (line[i] != U'.' && line[i] != U')')) return std::nullopt;
    ++i;
  } else if (line[i] == U'(') {
    const std::size_t digits = ++i;
    while (i < line.size() && is_digit(line[i])) ++i;
    // `digits` is the index just after "(", so i equal to it means no digit came, and "()" is
    // rejected.
    if (i == digits || i >= line.size() || line[i] != U')') return std::nullopt;
    ++i;
  } else {
    return std::nullopt;
  }
  if (i >= line.size() || !is_space(line[i])) return std::nullopt;
  return skip_spaces(line, i);
}

bool is_header(const Text& line) {
  const Text t = trimmed(line);
  if (t.empty() || t.back() != U':') return false;
  const Text name = trimmed(t.substr(0, t.size() - 1));
  // "Work:" is a heading, but a line of five words, or over 40 code points, ending in a colon is
  // not.
  return !name.empty() && name.size() <= 40 && word_count(name) <= 4;
}

// Replaces every `mark`text`mark` by its text; a single-character mark
// that touches another copy of itself is part of a double mark, not this one.
Text unwrap(const Text& t, std::u32string_view mark) {
  const bool single = mark.size() == 1;
  const auto lone = [&](std::size_t i) {
    // For a one-character mark, a copy next to another copy is skipped: in "**a**" no single "*"
    // is lone, so the "*" pass leaves any leftover double marks alone.
    return !single || ((i == 0 || t[i - 1] != mark[0]) && (i + 1 >= t.size() || t[i + 1] != mark[0]));
  };
  Text out;
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t open = t.find(mark, i);
    while (open != Text::npos && !lone(open)) open = t.find(mark, open + 1);
    if (open == Text::npos) break;
    // The search for the closing mark starts one past the opener's end, so a pair must wrap at
    // least one character and "****" is left unchanged.
    std::size_t close = t.find(mark, open + mark.size() + 1);
    while (close != Text::npos && !lone(close)) close = t.find(mark, close + 1);
    // An opening mark with no partner ends the loop, and the rest of the text is appended as it
    // is.
    if (close == Text::npos) break;
    out.append(t, i, open - i);
    out.append(t, open + mark.size(), close - open - mark.size());
    i = close + mark.size();
  }
  out.append(t, i);
  return out;
}

Text without_markdown(Text t) {
  std::size_t i = skip_spaces(t, 0), hashes = 0;
  while (i + hashes < t.size() && t[i + hashes] == U'#' && hashes < 6) ++hashes;
  // Up to six leading '#' are removed along with the blanks on both sides of them. Without hashes,
  // leading blanks stay until the later trim.
  if (hashes > 0) t.erase(0, skip_spaces(t, i + hashes));
  // Double marks go before single ones, so "**bold**" is unwrapped as one pair.
  for (std::u32string_view mark : {U"**", U"__", U"*", U"_", U"`"}) t = unwrap(t, mark);
  return t;
}

Text collapse_spaces(const Text& t) {
  Text out;
  for (char32_t c : t) {
    if (!is_space(c)) out.push_back(c);
    else if (out.empty() || out.back() != U' ') out.push_back(U' ');
  }
  return out;
}

// The lead-ins an assistant puts before a fact, every spelling written
// out, longest first so that "you mentioned that" wins over "you mentioned".
const std::vector<Text>& lead_ins() {
  static const std::vector<Text> phrases = [] {
    std::vector<Text> p;
    for (std::u32string_view our : {U"", U"our "})
      for (std::u32string_view what : {U"chat", U"chats", U"conversation", U"conversations", U"what you've told me",
                                       U"what youve told me", U"what you\u2019ve told me"})
        p.push_back(Text(U"based on ") + Text(our) + Text(what));
    for (std::u32string_view what : {U"know", U"can tell", U"remember"}) p.push_back(Text(U"from what i ") + Text(what));
    for (std::u32string_view fixed : {U"i know that", U"i remember that", U"apparently", U"i can see that"})
      p.emplace_back(fixed);
    for (std::u32string_view verb :
         {U"you've mentioned", U"youve mentioned", U"you\u2019ve mentioned", U"you mentioned", U"it seems"}) {
      p.emplace_back(verb);
      p.push_back(Text(verb) + U" that");
    }
    // The sort is stable, so phrases of equal length keep the order they were built in.
    std::stable_sort(p.begin(), p.end(), [](const Text& a, const Text& b) { return a.size() > b.size(); });
    return p;
  }();
  return phrases;
}

Text without_lead_in(const Text& t) {
  const Text low = lowered(t);
  for (const Text& phrase : lead_ins()) {
    if (low.compare(0, phrase.size(), phrase) != 0) continue;
    std::size_t i = phrase.size();
    // A lead-in is stripped only when a blank follows it, with an optional comma or colon in
    // between. So "Apparently, x" loses it, but "Apparentlyx" or a lone "Apparently" stays.
    if (i < t.size() && (t[i] == U',' || t[i] == U':')) ++i;
    // The result is cut from the original text, so its letter case is kept.
    if (i < t.size() && is_space(t[i])) return trimmed(t.substr(skip_spaces(t, i)));
  }
  return t;
}

bool word_ends_at(const Text& t, std::size_t i) { return i >= t.size() || !is_word_char(t[i]); }

Text third_person(Text t) {
  if (!t.empty() && (t[0] == U'Y' || t[0] == U'y'))
    for (const PersonRule& rule : PERSON_RULES) {
      const std::size_t end = 1 + rule.from.size();
      // Example: in "You're tall", "ou're" matches at index 1 and index 6 ends the word, giving
      // "The user is tall". "Yours" matches no rule, because the letters after "our" and "ou"
      // continue the word.
      if (t.compare(1, rule.from.size(), rule.from) == 0 && word_ends_at(t, end)) {
        t = Text(rule.to) + t.substr(end);
        break;
      }
    }
  Text out;
  for (std::size_t i = 0; i < t.size();) {
    const bool starts_word = i == 0 || !is_word_char(t[i - 1]);
    // Only "your" and "Your" as whole words become "their"; "YOUR" and "yours" are left unchanged.
    if (starts_word && (t.compare(i, 4, U"your") == 0 || t.compare(i, 4, U"Your") == 0) && word_ends_at(t, i + 4)) {
      out += U"their";
      i += 4;
    } else {
      out.push_back(t[i++]);
    }
  }
  return out;
}

Text cleaned(Text t) {
  if (auto bullet = bullet_length(t)) t.erase(0, *bullet);
  t = trimmed(without_markdown(std::move(t)));
  t = trimmed(t, [](char32_t c) {
    return c == U' ' || c == U'\t' || c == U'-' || c == U'\u2013' || c == U'\u2014' || c == U'\u2022' || c == U'*';
  });
  // Spaces are collapsed before the lead-in is removed, and person is changed after it. So "Based
  // on our chats, you are x" becomes "The user is x".
  t = without_lead_in(collapse_spaces(t));
  t = third_person(std::move(t));
  while (!t.empty() && t.back() == U'.') t.pop_back();
  return trimmed(t);
}

bool is_noise(const Text& fact) {
  const Text low = lowered(trimmed(fact));
  if (low.size() < 3) return true;
  // A short line ending in a colon is a heading that slipped through, for example in sentence
  // mode.
  if (low.back() == U':' && word_count(low) <= 4) return true;
  const std::string text = encode(low);
  return std::any_of(NOISE_PREFIXES.begin(), NOISE_PREFIXES.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

// Sentences of a paragraph: split at blanks that follow ".", "!" or "?"
// and come before a capital letter or a straight quote.
std::vector<Text> sentences(const Text& t) {
  std::vector<Text> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (!is_space(t[i]) || (t[i - 1] != U'.' && t[i - 1] != U'!' && t[i - 1] != U'?')) continue;
    const std::size_t next = skip_spaces(t, i);
    // A split needs an uppercase ASCII letter or a straight quote after the blank, so "e.g. the"
    // stays in one sentence.
    if (next < t.size() && ((t[next] >= U'A' && t[next] <= U'Z') || t[next] == U'"')) {
      out.push_back(t.substr(start, i - start));
      start = next;
      i = next;
    }
  }
  // The tail after the last split is always kept. An empty joined text gives one empty item, which
  // is dropped later.
  out.push_back(t.substr(start));
  return out;
}

}  // namespace

std::string provider_prompt(std::string_view id) {
  // Falls back to the last provider ("other") when no id matches.
  const SummaryProvider* chosen = &SUMMARY_PROVIDERS.back();
  for (const SummaryProvider& p : SUMMARY_PROVIDERS)
    if (p.id == id) chosen = &p;
  // The provider's extra text begins with a comma, so it joins the head before the tail's full
  // stop; "other" adds nothing.
  return std::string(PROMPT_BASE_HEAD) + std::string(chosen->extra) + std::string(PROMPT_BASE_TAIL);
}

std::vector<std::string> parse_summary(std::string_view text, std::size_t max_entries, std::size_t max_length) {
  std::vector<std::string> facts;
  const Text all = decode(text);
  if (trimmed(all).empty()) return facts;

  std::vector<Text> bullets, content;
  std::size_t start = 0;
  // Running i up to the size flushes the last line. "\r\n" counts as one break, and a lone "\r" or
  // "\n" counts as one each.
  for (std::size_t i = 0; i <= all.size(); ++i) {
    if (i < all.size() && all[i] != U'\n' && all[i] != U'\r') continue;
    const Text line = all.substr(start, i - start);
    if (i + 1 < all.size() && all[i] == U'\r' && all[i + 1] == U'\n') ++i;
    start = i + 1;
    if (bullet_length(line)) bullets.push_back(line);
    // A bullet line is also a content line, so the choice below decides which list is used.
    if (!trimmed(line).empty() && !is_header(line)) content.push_back(line);
  }

  std::vector<Text> items;
  std::size_t min_words = 1;
  if (bullets.size() >= 2) {
    items = std::move(bullets);
  } else if (content.size() >= 2) {
    items = std::move(content);
  } else {
    Text joined;
    for (const Text& line : content) joined += (joined.empty() ? U"" : U" ") + line;
    items = sentences(joined);
    min_words = 2;
  }

  std::set<Text> seen;
  for (Text& item : items) {
    // The limit counts only kept facts and is checked before any work, so max_entries 0 gives an
    // empty list.
    if (facts.size() >= max_entries) break;
    Text fact = cleaned(std::move(item));
    if (fact.empty() || is_noise(fact) || word_count(fact) < min_words) continue;
    // Facts are cut by code points and then trimmed. Deduplication comes after the cut, so two
    // facts that share their first max_length characters collapse into one.
    if (fact.size() > max_length) fact = trimmed(fact.substr(0, max_length));
    if (!seen.insert(lowered(fact)).second) continue;
    facts.push_back(encode(fact));
  }
  return facts;
}

}  // namespace quorvel::engine
