/*
 * Starts llama.cpp once per process and routes its log through one callback. LlamaLogCapture
 * points a thread-local buffer at itself, so only the creating thread's warning and error lines
 * reach that buffer.
 */
#include "runtime/llama_info.h"

#include <mutex>

#include "llama.h"

namespace quorvel::runtime {

namespace {

// The capture buffer of the current thread, if any.
thread_local std::string* t_capture = nullptr;

void on_llama_log(ggml_log_level level, const char* text, void*) {
  if (!t_capture || !text) return;
  // CONT lines are kept whatever level the message they continue had, and info or debug lines are
  // dropped.
  if (level != GGML_LOG_LEVEL_ERROR && level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_CONT) return;
  t_capture->append(text);
}

}  // namespace

std::string llama_version_text() {
  const char* v = llama_version();
  return v ? v : "";
}

void ensure_llama_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The log callback is installed before backend init so that messages logged during init go
    // through it too.
    llama_log_set(on_llama_log, nullptr);
    llama_backend_init();
  });
}

// Saving the previous buffer lets captures nest: lines go to the innermost one, and the destructor
// restores the outer one.
LlamaLogCapture::LlamaLogCapture() : previous_(t_capture) {
  ensure_llama_ready();
  t_capture = &lines_;
}

LlamaLogCapture::~LlamaLogCapture() { t_capture = previous_; }

// Each line is trimmed of spaces, tabs and carriage returns and blank lines are dropped: "a\n  b
// \n\n" gives "a; b".
std::string LlamaLogCapture::text() const {
  std::string out;
  size_t pos = 0;
  while (pos < lines_.size()) {
    size_t eol = lines_.find('\n', pos);
    if (eol == std::string::npos) eol = lines_.size();
    std::string line = lines_.substr(pos, eol - pos);
    pos = eol + 1;
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos) continue;
    line = line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

}  // namespace quorvel::runtime
