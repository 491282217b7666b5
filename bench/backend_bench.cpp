// backend_bench: what a user of the llama.cpp backend feels, measured through
// CompatBackend itself: generation speed, prompt speed, the first token of a
// chat's next turn with and without the evaluated prefix, and peak memory
// while the same model is loaded again. Prints key=value lines for
// run_backend_bench.sh, which sets them beside llama.cpp's own llama-bench.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/compat_backend.h"

namespace {

using Clock = std::chrono::steady_clock;
using quorvel::runtime::CompatBackend;
using quorvel::runtime::GenerateRequest;
using quorvel::runtime::Message;

struct Options {
  std::string model;
  int threads = 2;
  int n_ctx = 2048;
  int gen_tokens = 128;
  int reps = 5;
  int reloads = 3;
  double temperature = GenerateRequest{}.temperature;  // 0 samples greedily: no sampling cost
  std::string parts = "gen,pp,turn,reload";  // which measurements to run
  bool wants(const std::string& part) const { return ("," + parts + ",").find("," + part + ",") != std::string::npos; }
};

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// One streamed run, timed at the call, the first piece and the end.
struct Run {
  double first_piece_s = 0;  // from the call to the first piece (or to the end when none came)
  double total_s = 0;
  int pieces = 0;
  std::string text;
};

Run timed_run(CompatBackend& backend, const std::string& prompt, int max_tokens, double temperature) {
  GenerateRequest request;
  request.max_tokens = max_tokens;
  request.temperature = temperature;
  Run run;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> first;
  backend.generate_stream(prompt, request, [&](std::string_view piece, bool done) {
    if (!first) first = Clock::now();
    if (!done) {
      ++run.pieces;
      run.text.append(piece);
    }
    return false;
  });
  const Clock::time_point end = Clock::now();
  run.first_piece_s = seconds_between(start, *first);
  run.total_s = seconds_between(start, end);
  return run;
}

double best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

std::string joined(const std::vector<double>& v) {
  std::string text;
  char buf[32];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%.3f", x);
    text += (text.empty() ? "" : ",") + std::string(buf);
  }
  return text;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

double stddev(const std::vector<double>& v) {
  if (v.size() < 2) return 0.0;
  const double m = mean(v);
  double sum = 0;
  for (double x : v) sum += (x - m) * (x - m);
  return std::sqrt(sum / static_cast<double>(v.size() - 1));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A kB figure from /proc/self/status ("VmHWM", "VmRSS"); -1 when unreadable.
long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Starts a new peak: the kernel resets VmHWM to the current RSS.
bool reset_peak_rss() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string repeated(std::string_view sentence, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += sentence;
  return text;
}

// Generation as llama-bench's "tg" test counts it: single-token steps after
// the prompt. The first piece marks the end of the prompt's evaluation, so
// (tokens - 1) steps fall between it and the end. The test models never
// sample end-of-sequence, so every run produces exactly gen_tokens tokens.
void bench_generation(CompatBackend& backend, const Options& o) {
  std::vector<double> rates;
  int pieces = 0;
  for (int r = 0; r < o.reps; ++r) {
    backend.clear_cache();
    const Run run = timed_run(backend, "Once upon a time", o.gen_tokens, o.temperature);
    rates.push_back((o.gen_tokens - 1) / (run.total_s - run.first_piece_s));
    pieces = run.pieces;
  }
  std::printf("gen_tokens=%d\ngen_pieces=%d\ngen_tps=%.3f\ngen_tps_sd=%.3f\ngen_tps_best=%.3f\ngen_samples=%s\n",
              o.gen_tokens, pieces, mean(rates), stddev(rates), best(rates), joined(rates).c_str());
}

// Prompt evaluation from an empty cache; the first piece comes right after.
void bench_prompt(CompatBackend& backend, const Options& o) {
  const std::string prompt = repeated("The quick brown fox jumps over the lazy dog near the river bank. ", 36);
  std::vector<double> rates;
  std::size_t tokens = 0;
  for (int r = 0; r < o.reps; ++r) {
    backend.clear_cache();
    const Run run = timed_run(backend, prompt, 1, o.temperature);
    tokens = backend.last_prompt().evaluated;
    rates.push_back(static_cast<double>(tokens) / run.first_piece_s);
  }
  std::printf("pp_tokens=%zu\npp_tps=%.3f\npp_tps_sd=%.3f\npp_tps_best=%.3f\npp_samples=%s\n", tokens, mean(rates),
              stddev(rates), best(rates), joined(rates).c_str());
}

// A chat's second turn: its prompt repeats the first turn and its answer, so
// with the evaluated prefix kept only what follows the prefix is evaluated.
// The first message is long (a pasted document, say) because that is where
// keeping the prefix pays. Random weights write random tokens, whose text
// tokenises differently when the next prompt is built, so here the answer
// itself is mostly evaluated again; a real model's answer mostly is not.
void bench_next_turn(CompatBackend& backend, const Options& o) {
  const std::string document = repeated(
      "The keeper climbed the stairs each evening, trimmed the wick, wound the clockwork and wrote the weather in "
      "the log. ",
      20);
  const std::vector<Message> first_turn = {{"user", document + "\nSummarise the log above in two sentences."}};
  const std::optional<std::string> first_prompt = backend.chat_template_prompt("", first_turn);
  if (!first_prompt) {
    std::printf("ttft_error=the model has no usable chat template\n");
    return;
  }

  std::vector<double> warm, cold;
  std::size_t prompt_tokens = 0, warm_evaluated = 0, cold_evaluated = 0;
  for (int r = 0; r < std::min(o.reps, 3); ++r) {
    backend.clear_cache();
    const Run answer = timed_run(backend, *first_prompt, 32, o.temperature);
    std::vector<Message> second_turn = first_turn;
    second_turn.push_back({"assistant", answer.text});
    second_turn.push_back({"user", "What happened to the keeper after the storm?"});
    const std::optional<std::string> second_prompt = backend.chat_template_prompt("", second_turn);
    if (!second_prompt) {
      std::printf("ttft_error=the second turn did not render\n");
      return;
    }

    warm.push_back(timed_run(backend, *second_prompt, 1, o.temperature).first_piece_s);
    warm_evaluated = backend.last_prompt().evaluated;
    prompt_tokens = backend.last_prompt().tokens;

    backend.clear_cache();
    cold.push_back(timed_run(backend, *second_prompt, 1, o.temperature).first_piece_s);
    cold_evaluated = backend.last_prompt().evaluated;
  }
  std::printf("ttft_prompt_tokens=%zu\nttft_warm_evaluated=%zu\nttft_warm_ms=%.1f\nttft_cold_evaluated=%zu\nttft_cold_ms=%.1f\n",
              prompt_tokens, warm_evaluated, median(warm) * 1000.0, cold_evaluated, median(cold) * 1000.0);
}

// Loading the model again must release the first copy before the second
// arrives: the peak stays near one model, not two.
bool bench_reload(CompatBackend& backend, const Options& o) {
  const bool fresh_peak = reset_peak_rss();
  GenerateRequest request;
  request.max_tokens = 8;
  for (int i = 0; i < o.reloads; ++i) {
    if (!backend.load_model(o.model)) {
      std::printf("reload_error=%s\n", backend.last_error().c_str());
      return false;
    }
    backend.generate("Once upon a time", request);
  }
  std::printf("rss_reloads=%d\nrss_reload_peak_kb=%ld\nrss_reload_peak_fresh=%d\nrss_after_kb=%ld\n", o.reloads,
              status_kb("VmHWM"), fresh_peak ? 1 : 0, status_kb("VmRSS"));
  return true;
}

int usage() {
  std::fputs(
      "usage: backend_bench --model FILE [--threads N] [--ctx N] [--tokens N] [--reps N] [--reloads N]\n"
      "                     [--temperature T] [--parts gen,pp,turn,reload]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--model") {
      o.model = value;
    } else if (arg == "--threads") {
      o.threads = std::atoi(value);
    } else if (arg == "--ctx") {
      o.n_ctx = std::atoi(value);
    } else if (arg == "--tokens") {
      o.gen_tokens = std::atoi(value);
    } else if (arg == "--reps") {
      o.reps = std::atoi(value);
    } else if (arg == "--reloads") {
      o.reloads = std::atoi(value);
    } else if (arg == "--temperature") {
      o.temperature = std::atof(value);
    } else if (arg == "--parts") {
      o.parts = value;
    } else {
      return usage();
    }
  }
  if (o.model.empty() || o.threads < 1 || o.n_ctx < 1 || o.gen_tokens < 2 || o.reps < 1 || o.reloads < 1) return usage();

  std::error_code ec;
  const auto model_bytes = std::filesystem::file_size(o.model, ec);
  if (ec) {
    std::fprintf(stderr, "backend_bench: cannot read %s\n", o.model.c_str());
    return 1;
  }

  try {
    CompatBackend backend(o.threads, o.n_ctx);
    if (!backend.load_model(o.model)) {
      std::fprintf(stderr, "backend_bench: %s\n", backend.last_error().c_str());
      return 1;
    }
    // Warm-up, as llama-bench does before it measures: first-touch page
    // faults and thread start-up are not what is compared.
    GenerateRequest warmup;
    warmup.max_tokens = 16;
    backend.generate("Once upon a time", warmup);

    std::printf("threads=%d\nmodel_bytes=%ju\nrss_first_peak_kb=%ld\n", o.threads, static_cast<uintmax_t>(model_bytes),
                status_kb("VmHWM"));
    std::fflush(stdout);
    if (o.wants("gen")) bench_generation(backend, o);
    std::fflush(stdout);
    if (o.wants("pp")) bench_prompt(backend, o);
    std::fflush(stdout);
    if (o.wants("turn")) bench_next_turn(backend, o);
    std::fflush(stdout);
    if (o.wants("reload") && !bench_reload(backend, o)) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backend_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
