#pragma once
// The two filters every streamed answer passes through, and their
// whole-text forms.
//
// A model that runs past the end of its turn starts writing the next turn's
// markers; the stop filter cuts the stream at the first one. A reasoning
// model writes its private chain of thought between think tags; the think
// stripper removes those blocks. Pieces arrive in whatever sizes the model
// produces them, so a tag or marker may be split over several pieces at any
// byte, even inside a multi-byte character: both filters hold back the
// trailing bytes that could still become one, and release them as soon as
// they cannot. Whatever way a text is cut into pieces, the joined output is
// the same as for the whole text.
//
// Both filters work on bytes: no regular expressions, no rescanning of what
// was already passed on. Each piece costs a scan of itself plus at most a
// marker's length of held bytes. A filter lives for one model pass and is
// used by one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

// The tags that open and close a reasoning block, as the streaming filter
// matches them (case matters there; the whole-text strip ignores case).
inline constexpr std::array<std::string_view, 2> THINK_OPEN_TAGS{"<think>", "<thinking>"};
inline constexpr std::array<std::string_view, 2> THINK_CLOSE_TAGS{"</think>", "</thinking>"};

// A set of tags searched in a text, for the filters below.
class TagSet {
 public:
  // The non-empty entries of `tags`, in the given order.
  explicit TagSet(const std::vector<std::string>& tags = {});

  bool empty() const { return tags_.empty(); }
  const std::vector<std::string>& tags() const { return tags_; }

  // Where a tag was found: `pos` npos when nothing was; `complete` false
  // when the text ends inside the tag's first bytes (then `length` is 0).
  struct Hit {
    std::size_t pos = std::string_view::npos;
    std::size_t length = 0;
    bool complete = false;
  };

  // The first position, from the text's start, at which a whole tag occurs
  // (the earlier tag in the list winning a tie) or at which the text ends
  // inside the start of a tag. Everything before it can be passed on.
  Hit scan(std::string_view text) const;

  // The earliest whole tag in `text`, the earlier tag in the list winning a
  // tie.
  Hit find(std::string_view text) const;

 private:
  std::vector<std::string> tags_;
  // Indices into tags_ grouped by their first byte, in list order within a
  // group; the group of byte b is order_[first_[b]] to order_[first_[b + 1]].
  std::vector<std::uint32_t> order_;
  std::array<std::uint32_t, 257> first_{};
};

// Removes reasoning blocks from a stream. feed() returns what is safe to
// show now; flush() at the end of the stream returns what is left.
class ThinkStripper {
 public:
  // A stripper outside any block; `in_think` true when the prompt already
  // opened a reasoning block, so the model writes only its closing tag.
  explicit ThinkStripper(bool in_think = false);

  // The answer text of `piece` that can be shown now (possibly empty): the
  // text outside reasoning blocks, with the tags removed and, until some
  // answer text has been shown, leading whitespace removed. The view stays
  // valid until the next call on this stripper.
  std::string_view feed(std::string_view piece);

  // The rest at the end of the stream. Outside a block, the held bytes.
  // Inside a block the model never closed: when no answer text was ever
  // shown, the reasoning (from the opening tag on, leading whitespace
  // removed), so that a model that only reasons still shows something;
  // otherwise nothing. Valid until the next call.
  std::string_view flush();

  // Inside a reasoning block.
  bool in_think() const { return in_think_; }
  // Some answer text has been returned in this stream.
  bool any_out() const { return any_out_; }

 private:
  std::string buf_;    // received, not yet decided
  std::string block_;  // the open block's reasoning, kept only while no answer was shown
  std::string out_;
  bool in_think_;
  bool any_out_ = false;
};

// Cuts a stream at the first stop marker. After each piece the caller reads
// hit() to know whether to stop the model.
class StopFilter {
 public:
  // A filter watching the non-empty entries of `stops`, in order.
  explicit StopFilter(const std::vector<std::string>& stops = {});

  // Replaces the watched markers; meant for before the first piece.
  void set_stops(const std::vector<std::string>& stops);

  // The text of `piece` that lies before any marker and can be passed on
  // now. With no markers, the piece itself. Once a marker is seen hit() is
  // true and this and every later call return nothing. When a shorter
  // marker completes inside the unfinished start of a longer one, the
  // filter waits to see which comes first, so the cut is always where the
  // whole text would be cut. Valid until the next call on this filter.
  std::string_view feed(std::string_view piece);

  // The held bytes at the end of the stream (up to the earliest marker among
  // them, which then sets hit()); nothing after a hit. A stream that ends in
  // what only looked like the start of a marker gets those bytes back.
  std::string_view flush();

  // A marker was seen; stays true.
  bool hit() const { return hit_; }
  // The watched markers.
  const std::vector<std::string>& stops() const { return markers_.tags(); }

 private:
  TagSet markers_;
  std::string buf_;
  std::string out_;
  bool hit_ = false;
};

// `text` without reasoning blocks: every shortest "<think>"…"</think>" and
// then "<thinking>"…"</thinking>" block removed (case ignored, blocks may
// span lines, empty ones too), then any remaining tag of either form, then
// whitespace at both ends.
std::string strip_think(std::string_view text);

// `text` cut before the earliest occurrence of any non-empty marker of
// `stops`; unchanged when none occurs.
std::string truncate_at_stop(std::string_view text, const std::vector<std::string>& stops);

}  // namespace quorvel::engine
