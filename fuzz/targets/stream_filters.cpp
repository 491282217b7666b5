// The stream filters over any model output cut into any pieces. The first
// byte picks the cut sizes, the second whether the stream starts inside a
// reasoning block; the next line holds the stop markers, "|" between them;
// the rest is the text. Besides faults, the filters' promise is checked:
// the cut never changes what comes out.

#include <string>
#include <vector>

#include "engine/stream_filters.h"
#include "fuzz_input.h"

using namespace quorvel;

namespace {

std::vector<std::string> split_markers(std::string_view line) {
  std::vector<std::string> out;
  while (out.size() < 8) {
    const std::size_t bar = line.find('|');
    out.emplace_back(line.substr(0, bar));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return out;
}

// Pieces of 1 to 16 bytes from a small generator seeded by `seed`; seed 0
// gives the whole text as one piece.
std::vector<std::string_view> cut(std::string_view text, std::uint8_t seed) {
  if (seed == 0) return {text};
  std::vector<std::string_view> pieces;
  std::uint32_t state = seed;
  while (!text.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(text.size(), 1 + ((state >> 16) % 16));
    pieces.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return pieces;
}

struct Out {
  std::string stopped;   // the stop filter alone
  bool hit = false;
  std::string stripped;  // the think stripper alone
  std::string chained;   // the stop filter, then the stripper on what passes
};

Out run(const std::vector<std::string_view>& pieces, const std::vector<std::string>& stops, bool in_think) {
  Out out;
  engine::StopFilter stop(stops);
  engine::StopFilter chain_stop(stops);
  engine::ThinkStripper strip(in_think);
  engine::ThinkStripper chain_strip(in_think);
  for (std::string_view piece : pieces) {
    out.stopped += stop.feed(piece);
    out.stripped += strip.feed(piece);
    const std::string_view passed = chain_stop.feed(piece);
    if (!passed.empty()) out.chained += chain_strip.feed(passed);
  }
  out.stopped += stop.flush();
  out.hit = stop.hit();
  out.stripped += strip.flush();
  const std::string tail(chain_stop.flush());
  out.chained += chain_strip.feed(tail);
  out.chained += chain_strip.flush();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t seed = in.byte();
  const bool in_think = in.byte() & 1;
  const std::vector<std::string> stops = split_markers(in.line());
  const std::string_view text = in.rest();

  const Out whole = run({text}, stops, in_think);
  const Out pieces = run(cut(text, seed), stops, in_think);
  if (pieces.stopped != whole.stopped || pieces.hit != whole.hit || pieces.stripped != whole.stripped ||
      pieces.chained != whole.chained)
    std::abort();
  if (whole.stopped != engine::truncate_at_stop(text, stops)) std::abort();
  (void)engine::strip_think(text);
  return 0;
}
