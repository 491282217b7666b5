#pragma once
// The hold-back at the heart of cutting a model's output at its stop
// strings. Pieces arrive in whatever sizes the model produces them, so a
// stop string may be split over several pieces at any byte; the filter
// holds back the trailing bytes that could still become one and releases
// them as soon as they cannot. Whatever way a text is cut into pieces, the
// joined output is the same as for the whole text cut before its earliest
// stop string.
//
// It works on bytes: no regular expressions, no rescanning of what was
// already passed on. Each piece costs a scan of itself plus at most a
// marker's length of held bytes. A filter lives for one model pass and is
// used by one thread. The backend cuts its own output with it, and the
// engine's stream filters build on it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::runtime {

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

}  // namespace quorvel::runtime
