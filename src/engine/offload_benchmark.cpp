/*
 * Times one greedy generation on a backend and compares two such speeds. timed_pass runs an
 * untimed warm-up, then a timed run of the fixed prompt, and reports tokens, seconds and tokens
 * per second as JSON. compare_passes takes the CPU and GPU speeds from two such passes and names
 * the faster one. round_to gives every reported number its two decimals.
 */
#include "engine/offload_benchmark.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "platform/text.h"

namespace quorvel::engine {

namespace {

constexpr std::string_view WARM_UP_PROMPT = "Hello.";
constexpr int WARM_UP_TOKENS = 4;
constexpr std::size_t MAX_ERROR_CHARS = 200;

}  // namespace

double round_to(double value, int digits) {
  // Example: 12.345 to 2 digits scales to 1234.5, which std::round takes to 1235, giving 12.35.
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

nlohmann::ordered_json timed_pass(runtime::Backend& backend) {
  try {
    runtime::GenerateRequest warm;
    warm.max_tokens = WARM_UP_TOKENS;
    backend.generate_stream(std::string(WARM_UP_PROMPT), warm, [](std::string_view, bool) { return false; });
  } catch (...) {
    // The timed run below reports what matters.
  }

  runtime::GenerateRequest req;
  req.max_tokens = BENCH_TOKENS;
  req.temperature = 0.0;
  req.top_p = 1.0;
  req.top_k = 1;
  req.repeat_penalty = 1.0;
  int tokens = 0;
  // The clock starts only after the warm-up, so the warm-up's cost is not counted.
  const auto start = std::chrono::steady_clock::now();
  try {
    backend.generate_stream(std::string(BENCH_PROMPT), req, [&tokens](std::string_view piece, bool done) {
      if (!done && !piece.empty()) ++tokens;
      return false;
    });
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", std::string(platform::utf8_prefix(e.what(), MAX_ERROR_CHARS))}};
  } catch (...) {
    return {{"ok", false}, {"error", "failed"}};
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  // A floor of one microsecond keeps tokens / seconds finite when the run returns at once.
  const double seconds = std::max(0.000001, elapsed.count());
  return {{"ok", true},
          {"tokens", tokens},
          {"seconds", round_to(seconds, 2)},
          {"tps", round_to(tokens / seconds, 2)}};
}

PassComparison compare_passes(double cpu_tps, double gpu_tps) {
  PassComparison out;
  // A tie is reported as cpu. Example: cpu 10 and gpu 25 give "gpu" and ratio 2.5.
  out.faster = gpu_tps > cpu_tps ? "gpu" : "cpu";
  // The slower speed is floored at 0.000001, so a zero speed gives a very large ratio instead of a
  // division by zero.
  out.ratio = round_to(std::max(cpu_tps, gpu_tps) / std::max(0.000001, std::min(cpu_tps, gpu_tps)), 2);
  return out;
}

}  // namespace quorvel::engine
