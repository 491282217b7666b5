#pragma once
// A backend that produces the pieces a test scripts, at the pace it sets,
// so that every step of a turn happens when the test says; it loads any
// file and records the prompt it was given.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "runtime/backend.h"

namespace quorvel::engine::test {

constexpr double RAM_MB = 123.5;  // what a scripted backend with a model reports

// What every scripted backend of one engine shares with the test.
struct Script {
  // The pieces a completion produces, in order; a piece equal to one of the
  // request's stop strings ends it there, unseen, as a real backend does.
  std::vector<std::string> pieces;
  // The pieces of the first completions, one list each, for a turn that
  // asks the model more than once; later completions produce `pieces`.
  std::vector<std::vector<std::string>> passes;
  std::chrono::milliseconds per_piece{0};
  std::atomic<int> started{0};   // completions begun
  std::atomic<int> produced{0};  // pieces of the completion in progress
  std::string prompt;            // the last prompt the model was given
};

class ScriptedBackend : public runtime::Backend {
 public:
  explicit ScriptedBackend(Script& script) : Backend("compat"), script_(script) {}

  bool load_model(const std::string&) override {
    loaded_ = true;
    return true;
  }
  void unload() override { loaded_ = false; }
  double ram_used_mb() override { return loaded_ ? RAM_MB : 0.0; }
  long long last_token_count() const override { return count_; }
  bool last_hit_stop() const override { return hit_stop_; }

  void generate_stream(const std::string& prompt, const runtime::GenerateRequest& params,
                       const runtime::StreamCallback& on_token) override {
    if (!loaded_) throw runtime::BackendError("no model");
    script_.prompt = prompt;
    count_ = 0;
    hit_stop_ = false;
    script_.produced = 0;
    const std::size_t pass = static_cast<std::size_t>(script_.started++);
    const std::vector<std::string>& pieces = pass < script_.passes.size() ? script_.passes[pass] : script_.pieces;
    const long long limit = params.max_tokens > 0 ? params.max_tokens : 1 << 30;
    for (const std::string& piece : pieces) {
      if (count_ >= limit) break;
      std::this_thread::sleep_for(script_.per_piece);
      ++count_;
      ++script_.produced;
      if (params.stop && std::find(params.stop->begin(), params.stop->end(), piece) != params.stop->end()) {
        hit_stop_ = true;
        break;
      }
      if (on_token(piece, false)) break;
    }
    on_token("", true);
  }

 private:
  Script& script_;
  bool loaded_ = false;
  long long count_ = 0;
  bool hit_stop_ = false;
};

// Pieces "w0 ", "w1 ", ...
inline std::vector<std::string> words(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("w" + std::to_string(i) + " ");
  return out;
}

}  // namespace quorvel::engine::test
