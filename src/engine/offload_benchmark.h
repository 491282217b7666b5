#pragma once
// The CPU-versus-GPU comparison: one timed generation of a fixed prompt per
// placement, and the verdict drawn from the two speeds. The role runs the
// passes (it owns the model and the placement setting); this module times
// them and compares.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/backend.h"

namespace quorvel::engine {

// The raw text each timed pass continues (no chat template, no stop strings).
inline constexpr std::string_view BENCH_PROMPT = "Write three sentences about the sea.";
// The most tokens a timed pass produces.
inline constexpr int BENCH_TOKENS = 48;

// Times generation on `backend`, which has a model loaded: a short warm-up
// continuing "Hello." (at most 4 tokens, errors ignored), then BENCH_PROMPT
// greedily (temperature 0, top_p 1, top_k 1, no repeat penalty) for at most
// BENCH_TOKENS tokens, counting every non-empty piece. Returns `ok` true,
// `tokens`, `seconds` and `tps` (2 decimals); on an error `ok` false and
// `error` (its first 200 characters). Never throws.
nlohmann::ordered_json timed_pass(runtime::Backend& backend);

// The verdict on two speeds in tokens per second.
struct PassComparison {
  std::string faster;  // "gpu" when it was strictly faster, else "cpu"
  double ratio = 1.0;  // the faster speed over the slower one, 2 decimals
};
PassComparison compare_passes(double cpu_tps, double gpu_tps);

// `value` rounded half away from zero to `digits` decimals.
double round_to(double value, int digits);

}  // namespace quorvel::engine
