#pragma once
// llama.cpp as a process-wide library: its version, its one-time start, and
// its log, which we keep off the console and read back where a failure
// needs explaining (llama.cpp reports load errors only through its log).

#include <string>

namespace quorvel::runtime {

// llama.cpp's own version text.
std::string llama_version_text();

// Initialises llama.cpp's backends once per process and silences its log.
// Safe to call from any thread, any number of times.
void ensure_llama_ready();

// While alive, collects the warning and error lines llama.cpp logs on the
// constructing thread (other threads' lines are not mixed in).
class LlamaLogCapture {
 public:
  LlamaLogCapture();
  ~LlamaLogCapture();
  LlamaLogCapture(const LlamaLogCapture&) = delete;
  LlamaLogCapture& operator=(const LlamaLogCapture&) = delete;

  // The collected lines, trimmed, joined by "; " (empty when none).
  std::string text() const;

 private:
  std::string* previous_;
  std::string lines_;
};

}  // namespace quorvel::runtime
