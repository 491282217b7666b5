/*
 * Implements the streaming think stripper plus the whole-text strip and stop cut.
 * ThinkStripper::feed appends each piece to a held buffer and alternates between scanning for an
 * opening tag and a closing tag with the runtime's TagSet. It passes on text outside blocks and
 * keeps back only bytes an incomplete tag could still claim; flush then releases what remains.
 * strip_think works on the complete text with case-insensitive searches instead.
 */
#include "engine/stream_filters.h"

#include "platform/text.h"

namespace quorvel::engine {

namespace {

constexpr std::size_t npos = std::string_view::npos;

void erase_leading_space(std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && platform::is_blank(s[i])) ++i;
  s.erase(0, i);
}

std::vector<std::string> as_strings(const auto& tags) { return {tags.begin(), tags.end()}; }

// Built once on first use and shared by every stripper.
const TagSet& open_tags() {
  static const TagSet tags(as_strings(THINK_OPEN_TAGS));
  return tags;
}

const TagSet& close_tags() {
  static const TagSet tags(as_strings(THINK_CLOSE_TAGS));
  return tags;
}

// `tag` (lower-case) at `pos` of `text`, ignoring the case of the text.
bool matches_at(std::string_view text, std::size_t pos, std::string_view tag) {
  // The length check comes first so that text[pos + i] stays in range. Callers pass pos no greater
  // than text.size().
  if (text.size() - pos < tag.size()) return false;
  for (std::size_t i = 0; i < tag.size(); ++i)
    if (platform::ascii_lower(text[pos + i]) != tag[i]) return false;
  return true;
}

// First position at or after `from` where `tag` (lower-case) occurs,
// ignoring case.
std::size_t find_ignoring_case(std::string_view text, std::string_view tag, std::size_t from) {
  for (std::size_t p = from; p + tag.size() <= text.size(); ++p)
    if (matches_at(text, p, tag)) return p;
  return npos;
}

// `text` without every shortest block from `open` to the next `close`.
std::string remove_blocks(std::string_view text, std::string_view open, std::string_view close) {
  std::string kept;
  std::size_t from = 0;
  for (;;) {
    const std::size_t o = find_ignoring_case(text, open, from);
    if (o == npos) break;
    const std::size_t c = find_ignoring_case(text, close, o + open.size());
    if (c == npos) break;  // no later opening tag has a closing one either
    kept.append(text.substr(from, o - from));
    from = c + close.size();
  }
  kept.append(text.substr(from));
  return kept;
}

}  // namespace

ThinkStripper::ThinkStripper(bool in_think) : in_think_(in_think) {}

std::string_view ThinkStripper::feed(std::string_view piece) {
  out_.clear();
  buf_.append(piece);
  const std::string_view all(buf_);
  std::size_t used = 0;
  for (;;) {
    const std::string_view rest = all.substr(used);
    if (!in_think_) {
      const TagSet::Hit h = open_tags().scan(rest);
      if (h.pos == npos) {
        out_.append(rest);
        used = all.size();
        break;
      }
      out_.append(rest.substr(0, h.pos));
      used += h.pos;
      // On an incomplete hit, the bytes from h.pos stay in buf_ and are scanned again together
      // with the next piece.
      if (!h.complete) break;
      used += h.length;
      in_think_ = true;
    } else {
      const TagSet::Hit h = close_tags().scan(rest);
      const std::size_t reasoning = h.pos == npos ? rest.size() : h.pos;
      // The reasoning is only ever shown when no answer comes at all.
      if (!any_out_) block_.append(rest.substr(0, reasoning));
      used += reasoning;
      if (!h.complete) break;
      used += h.length;
      block_.clear();
      in_think_ = false;
    }
  }
  buf_.erase(0, used);
  // Leading whitespace is dropped only until the first answer byte. From then on any_out_ is set
  // and the swap frees block_'s storage.
  if (!any_out_) {
    erase_leading_space(out_);
    if (!out_.empty()) {
      any_out_ = true;
      std::string().swap(block_);
    }
  }
  return out_;
}

std::string_view ThinkStripper::flush() {
  out_.clear();
  if (!in_think_) {
    out_.swap(buf_);
  } else if (!any_out_) {
    // An unclosed block with nothing shown yet releases its collected reasoning plus the
    // still-held bytes.
    out_ = std::move(block_);
    out_.append(buf_);
    erase_leading_space(out_);
  }
  buf_.clear();
  block_.clear();
  return out_;
}

std::string strip_think(std::string_view text) {
  // Paired blocks are removed first, "think" then "thinking". The loop below then deletes leftover
  // lone tags: "<think>a</think>b</think>" becomes "b".
  std::string s = remove_blocks(text, "<think>", "</think>");
  s = remove_blocks(s, "<thinking>", "</thinking>");

  std::string kept;
  kept.reserve(s.size());
  for (std::size_t p = 0; p < s.size();) {
    if (s[p] == '<') {
      bool removed = false;
      for (std::string_view tag : {"<think>", "</think>", "<thinking>", "</thinking>"}) {
        if (matches_at(s, p, tag)) {
          p += tag.size();
          removed = true;
          break;
        }
      }
      if (removed) continue;
    }
    kept.push_back(s[p++]);
  }

  return std::string(platform::trim(kept));
}

std::string truncate_at_stop(std::string_view text, const std::vector<std::string>& stops) {
  // A TagSet is built from the stops on each call; with no hit the whole text is returned.
  const TagSet::Hit h = TagSet(stops).find(text);
  return std::string(text.substr(0, h.pos == npos ? text.size() : h.pos));
}

}  // namespace quorvel::engine
