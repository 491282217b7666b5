#pragma once
// The llama.cpp backend, the one in practical use.
//
// Settings (context size, threads, GPU layers, expert placement) are only
// recorded and take effect at the next load. Each load first releases the
// previous model and context completely, so a model switch never holds two
// models at once.
//
// Generation keeps the evaluated tokens in the context: a prompt that begins
// with them evaluates only the rest, which is what makes a chat's next turn
// and a repeated system prompt fast. clear_cache() forgets them.
//
// The model is evaluated on one long-lived thread of the backend's own,
// whichever thread asks for an answer (see ComputeThread); the callback runs
// on the caller's thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "runtime/backend.h"

namespace quorvel::runtime {

class ComputeThread;

class CompatBackend : public Backend {
 public:
  // Records the thread count and context size; GPU layers 0, expert
  // placement off, no model.
  explicit CompatBackend(int threads = 4, int n_ctx = 8192);
  ~CompatBackend() override;

  // Loads the file with the recorded settings. On failure last_error() holds
  // one of two sentences: the "isn't supported" one when llama.cpp names an
  // unknown architecture, else the generic one (incomplete file, or a
  // context too large), and the reason is printed.
  bool load_model(const std::string& path) override;
  void unload() override;

  // Streams a completion of the prompt as given (special tokens in it are
  // parsed, the model's BOS is added where its vocabulary asks for one).
  // Tokens are drawn through llama.cpp's default sampler chain with the
  // request's top-k, top-p, temperature and repeat penalty (sampling.h).
  // Stop strings end the answer before them; the text before a stop string
  // is delivered even when the stop string spans several tokens. Pieces are
  // always whole UTF-8 characters; bytes that form none are dropped. Throws
  // BackendError with "compat backend: no model loaded" without a model, and
  // when the prompt does not fit the context or llama.cpp fails.
  void generate_stream(const std::string& prompt, const GenerateRequest& params,
                       const StreamCallback& on_token) override;

  // The "<arch>.context_length" of the file's metadata, else the model's
  // trained context, else the context's size; 0 without a model.
  std::int64_t max_context() override;

  // Values above 0 replace the recorded ones; others are ignored.
  void set_context(int n_ctx) override;
  void set_threads(int threads) override;
  // 0 for CPU only, -1 (any negative) for all layers.
  void set_gpu_layers(int layers) override;

  // Asked once per object; later calls return the kept answer.
  bool supports_moe_placement() override;
  // A negative count is taken as 0. With `cpu_moe` on, every expert tensor
  // stays in CPU memory and the count is not used.
  void set_moe_placement(bool cpu_moe, int n_cpu_moe = 0) override;

  // Renders the model's "tokenizer.chat_template" with llama.cpp's Jinja
  // engine: messages (a system message first when `system` is not empty),
  // eos_token the model's end-of-sequence text, bos_token empty (llama.cpp
  // adds BOS when tokenising), add_generation_prompt true. None when no
  // model is loaded, the model has no template, the render fails or comes
  // out empty, or the render lost the last user message's words.
  std::optional<std::string> chat_template_prompt(const std::string& system,
                                                  const std::vector<Message>& messages) override;

  void clear_cache() override;

  // The compute label and verdict for the user; "llama.cpp" and the
  // fallback record when nothing better is known.
  std::string compute_backend() override;
  ComputeStatus compute_status() override;

  // The compute libraries the installed llama.cpp build ships, worked out
  // once per process (empty when unknown).
  static const std::set<std::string>& compiled_backends();

  // The recorded settings.
  int context_size() const { return n_ctx_; }
  int threads() const { return threads_; }
  int gpu_layers() const { return gpu_layers_; }
  bool cpu_moe() const { return cpu_moe_; }
  int n_cpu_moe() const { return n_cpu_moe_; }

  // The last generate_stream's prompt: its token count and how many of them
  // had to be evaluated (the rest came from the evaluated prefix).
  struct PromptStats {
    std::size_t tokens = 0;
    std::size_t evaluated = 0;
  };
  PromptStats last_prompt() const { return last_prompt_; }

  long long last_token_count() const override { return last_tokens_; }
  bool last_hit_stop() const override { return last_hit_stop_; }

 private:
  struct Llm;

  // Releases the model and its context synchronously.
  void dispose_llm();

  int threads_;
  int n_ctx_;
  int gpu_layers_ = 0;
  bool cpu_moe_ = false;
  int n_cpu_moe_ = 0;
  std::optional<bool> moe_supported_;
  bool llama_present_ = false;
  std::unique_ptr<Llm> llm_;
  std::unique_ptr<ComputeThread> compute_;  // started by the first answer
  PromptStats last_prompt_;
  long long last_tokens_ = 0;
  bool last_hit_stop_ = false;
};

}  // namespace quorvel::runtime
