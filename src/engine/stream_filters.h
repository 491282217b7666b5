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
#include <string>
#include <string_view>
#include <vector>

#include "runtime/stop_filter.h"

namespace quorvel::engine {

// The tags that open and close a reasoning block, as the streaming filter
// matches them (case matters there; the whole-text strip ignores case).
inline constexpr std::array<std::string_view, 2> THINK_OPEN_TAGS{"<think>", "<thinking>"};
inline constexpr std::array<std::string_view, 2> THINK_CLOSE_TAGS{"</think>", "</thinking>"};

// The stop filter and the tag search are the runtime's (stop_filter.h):
// the backend cuts at the same markers the same way.
using runtime::StopFilter;
using runtime::TagSet;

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

// `text` without reasoning blocks: every shortest "<think>"…"</think>" and
// then "<thinking>"…"</thinking>" block removed (case ignored, blocks may
// span lines, empty ones too), then any remaining tag of either form, then
// whitespace at both ends.
std::string strip_think(std::string_view text);

// `text` cut before the earliest occurrence of any non-empty marker of
// `stops`; unchanged when none occurs.
std::string truncate_at_stop(std::string_view text, const std::vector<std::string>& stops);

}  // namespace quorvel::engine
