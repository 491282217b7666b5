// The cost of the stop filter and the think stripper per streamed piece,
// chained as the generation pipeline chains them, on a reasoning model's
// answer cut into token-sized pieces.
//
// Each benchmark runs one whole model pass (fresh filters, every piece,
// the flush) and reports "per_piece", the time per piece. The argument is
// the number of pieces in the pass: the cost per piece should not grow
// with it.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/prompt_templates.h"
#include "engine/stream_filters.h"

namespace {

using quorvel::engine::StopFilter;
using quorvel::engine::ThinkStripper;

// Text as a model writes it: prose with some markup, code with "<" and
// "[", and text outside ASCII, so the filters meet bytes that could start a
// tag as well as plain ones.
constexpr std::string_view PROSE[] = {
    "The first step is to read the question carefully and note what is actually being asked. ",
    "If x < 10 and y > 3, then the loop in `for (i = 0; i < n; ++i)` runs n times; see [1]. ",
    "Naïve estimates are often off by a factor of two — café owners know this well. ",
    "Use <b>bold</b> only where it helps, and keep lists short: a, b, c. ",
    "日本語のテキストも混ざることがあります。 Ünïcödé and emoji 🎉 appear too. ",
    "Finally, check the result against the original numbers before answering.\n\n",
};

// Cuts text into pieces the way a tokenizer roughly does: a word with its
// leading space, long words in chunks of up to six bytes, never inside a
// UTF-8 character.
void cut(std::string_view text, std::vector<std::string>& pieces) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + 1;
    while (end < text.size() && end - i < 6 && text[end] != ' ' && text[end] != '\n') ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.emplace_back(text.substr(i, end - i));
    i = end;
  }
}

// About `count` pieces: a reasoning block of a third of them, then the
// answer, then the next turn's marker.
std::vector<std::string> model_pass(std::size_t count) {
  std::vector<std::string> pieces = {"<think>", "\n"};
  std::size_t k = 0;
  while (pieces.size() < count / 3) cut(PROSE[k++ % std::size(PROSE)], pieces);
  pieces.insert(pieces.end(), {"</think>", "\n\n"});
  while (pieces.size() + 2 < count) cut(PROSE[k++ % std::size(PROSE)], pieces);
  pieces.insert(pieces.end(), {"<|im_end|>", "\n"});
  return pieces;
}

// The same without any reasoning block closing: the stripper keeps the
// whole reasoning to show it at the end.
std::vector<std::string> unclosed_pass(std::size_t count) {
  std::vector<std::string> pieces = {"<think>"};
  std::size_t k = 0;
  while (pieces.size() < count) cut(PROSE[k++ % std::size(PROSE)], pieces);
  return pieces;
}

void run_pass(benchmark::State& state, const std::vector<std::string>& pieces, const std::vector<std::string>& stops) {
  std::size_t shown = 0;
  for (auto _ : state) {
    StopFilter stop(stops);
    ThinkStripper think;
    for (const std::string& piece : pieces) {
      const std::string_view passed = stop.feed(piece);
      if (!passed.empty()) shown += think.feed(passed).size();
      if (stop.hit()) break;
    }
    shown += think.feed(stop.flush()).size();
    shown += think.flush().size();
    benchmark::DoNotOptimize(shown);
  }
  state.counters["pieces"] = static_cast<double>(pieces.size());
  state.counters["per_piece"] = benchmark::Counter(
      static_cast<double>(pieces.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A chat model's pass: the chatml markers, as a chatml prompt gives them.
void BM_ChatmlMarkers(benchmark::State& state) {
  run_pass(state, model_pass(static_cast<std::size_t>(state.range(0))), quorvel::engine::stop_sequences("chatml"));
}
BENCHMARK(BM_ChatmlMarkers)->Arg(256)->Arg(4096)->Arg(65536);

// Every known turn marker watched at once, the most the pipeline asks for.
void BM_AllTurnMarkers(benchmark::State& state) {
  const std::vector<std::string> all(quorvel::engine::ALL_TURN_MARKERS.begin(),
                                     quorvel::engine::ALL_TURN_MARKERS.end());
  run_pass(state, model_pass(static_cast<std::size_t>(state.range(0))), all);
}
BENCHMARK(BM_AllTurnMarkers)->Arg(256)->Arg(4096)->Arg(65536);

// A model that only reasons and never closes the block.
void BM_UnclosedReasoning(benchmark::State& state) {
  run_pass(state, unclosed_pass(static_cast<std::size_t>(state.range(0))), quorvel::engine::stop_sequences("chatml"));
}
BENCHMARK(BM_UnclosedReasoning)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
