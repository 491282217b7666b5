/*
 * Passes each model piece through the stop filter first and then, unless revealing, through the
 * reasoning stripper, so a stop marker inside reasoning still ends the answer. finish() flushes
 * both filters in that same order.
 */
#include "engine/answer_filter.h"

namespace quorvel::engine {

AnswerFilter::AnswerFilter(const std::vector<std::string>& stops, bool reveal) : stop_(stops), reveal_(reveal) {}

void AnswerFilter::set_stops(const std::vector<std::string>& stops) { stop_.set_stops(stops); }

std::string_view AnswerFilter::open_think() {
  if (reveal_) return THINK_OPEN_TAGS[0];
  // Resets the stripper to start inside a reasoning block, so text before the closing tag is
  // dropped.
  think_ = ThinkStripper(true);
  return {};
}

std::string_view AnswerFilter::feed(std::string_view piece) {
  ++raw_;
  std::string_view out = stop_.feed(piece);
  if (!reveal_ && !out.empty()) out = think_.feed(out);
  return out;
}

std::string_view AnswerFilter::finish() {
  if (reveal_) return stop_.flush();
  tail_.assign(think_.feed(stop_.flush()));
  tail_.append(think_.flush());
  return tail_;
}

std::string whole_answer(std::string_view text, const std::vector<std::string>& stops, bool opens_think, bool reveal) {
  std::string answer = truncate_at_stop(text, stops);
  if (opens_think) answer.insert(0, THINK_OPEN_TAGS[0]);
  return reveal ? answer : strip_think(answer);
}

}  // namespace quorvel::engine
