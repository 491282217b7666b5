#pragma once
// What a model's raw output goes through before anyone sees it: cut at the
// first turn marker, and, unless the reasoning is to be shown, with the
// reasoning blocks removed. One AnswerFilter serves one streamed model pass;
// whole_answer() is the same rule for an answer that arrives in one piece.
//
// In "shown" mode the reasoning stays in the answer with its tags, so the
// window can fold it away above the answer; the stop markers still apply.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream_filters.h"

namespace quorvel::engine {

// What one streamed pass reports besides its text.
struct PassStats {
  long long raw_tokens = 0;        // tokens the model produced (pieces where the backend does not count)
  bool stopped_on_marker = false;  // a stop marker ended the answer
};

class AnswerFilter {
 public:
  // A filter watching `stops`; `reveal` passes reasoning through unchanged.
  AnswerFilter(const std::vector<std::string>& stops, bool reveal);

  // Replaces the watched markers; meant for before the first piece.
  void set_stops(const std::vector<std::string>& stops);

  // The prompt leaves the model inside a reasoning block. Returns the text
  // to show before the model's first piece: "<think>" when revealing, so
  // the shown block is balanced; else nothing, and what the model writes up
  // to its closing tag is dropped.
  std::string_view open_think();

  // The text of one model piece that can be shown now (possibly empty).
  // Valid until the next call on this filter.
  std::string_view feed(std::string_view piece);

  // Whether the model should stop: a stop marker was seen.
  bool hit() const { return stop_.hit(); }

  // At the end of the pass: the held text that is part of the answer after
  // all. Valid until the next call.
  std::string_view finish();

  // Pieces fed so far, and whether a marker ended the answer.
  PassStats stats() const { return {raw_, stop_.hit()}; }

 private:
  StopFilter stop_;
  ThinkStripper think_;
  bool reveal_;
  long long raw_ = 0;
  std::string tail_;
};

// A whole answer from the model: cut before the earliest of `stops`; when
// `opens_think` (the prompt left the model inside a reasoning block),
// "<think>" put in front; then, unless `reveal`, its reasoning removed and
// the ends trimmed (strip_think).
std::string whole_answer(std::string_view text, const std::vector<std::string>& stops, bool opens_think, bool reveal);

}  // namespace quorvel::engine
