#pragma once
// The seam between the engine and whatever runs a model. The engine owns one
// Backend per role and sees only these operations: load a GGUF file, stream
// a completion of a finished prompt, report a few facts, and take placement
// settings that apply at the next load.
//
// A backend does no locking: its owner serialises every call on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/generate_request.h"

namespace quorvel::runtime {

class NativeModule;

// A failure a backend reports by throwing: no model loaded, a refused
// factory name, a missing engine module, an error during generation.
class BackendError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What computes, as told to the user: `state` is "cpu_build", "working",
// "no_device", "broken" or "unknown"; `label` the engine line; `detail` one
// sentence or none; `gpu` the GPU libraries the build ships, sorted.
struct ComputeStatus {
  std::string state = "unknown";
  std::string label = "llama.cpp";
  std::optional<std::string> detail;
  std::vector<std::string> gpu;
};

class Backend {
 public:
  virtual ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // The backend kind: "base", "compat" or "native".
  std::string_view name() const { return name_; }

  // Why the last load failed, as a sentence for the user; empty after a
  // successful load. The engine may fill it when a load throws.
  const std::string& last_error() const { return last_error_; }
  void set_last_error(std::string text) { last_error_ = std::move(text); }

  // Loads a GGUF file, first releasing any loaded model. True on success;
  // on failure last_error() says why and no model is loaded.
  virtual bool load_model(const std::string& path) = 0;

  // Releases the loaded model, if any, before returning.
  virtual void unload();

  // Streams a completion of `prompt` exactly as given: (piece, false) per
  // piece, stopping at once when the callback returns true, then ("", true)
  // once. Errors (no model, a llama.cpp failure) propagate and then no done
  // call is made.
  virtual void generate_stream(const std::string& prompt, const GenerateRequest& params,
                               const StreamCallback& on_token) = 0;

  // The whole completion: every piece generate_stream delivers, joined.
  virtual std::string generate(const std::string& prompt, const GenerateRequest& params);

  // A label naming what computes (for example "llama.cpp"); the base gives name().
  virtual std::string compute_backend();

  // Megabytes of memory the model uses; 0.0 when not measured.
  virtual double ram_used_mb();

  // The loaded model's trained context length in tokens; 0 when unknown.
  virtual std::int64_t max_context();

  // Placement settings, recorded for the next load. The base ignores them.
  virtual void set_context(int n_ctx);
  virtual void set_threads(int threads);
  virtual void set_gpu_layers(int layers);  // 0 CPU only, -1 all

  // Optional operations. A backend that does not offer them keeps these
  // behaviours: no MoE placement, no embedded template (the engine then uses
  // its built-in ones), nothing to clear, the fallback compute record.

  // True when the runtime accepts both expert placement options.
  virtual bool supports_moe_placement();
  // Keep every expert tensor (cpu_moe) or those of the first n_cpu_moe
  // layers in CPU memory; applies at the next load.
  virtual void set_moe_placement(bool cpu_moe, int n_cpu_moe = 0);
  // The prompt for `system` and `messages` rendered by the model's own chat
  // template, ending with the assistant's opening; none when the model has
  // no usable template.
  virtual std::optional<std::string> chat_template_prompt(const std::string& system,
                                                          const std::vector<Message>& messages);
  // Forgets the evaluated prompt prefix, so the next prompt is evaluated
  // from its start.
  virtual void clear_cache();

  // Tokens the last generate_stream sampled, counted before any text
  // filtering (a delivered piece may carry several, or part of one); -1
  // when this backend does not count them.
  virtual long long last_token_count() const { return -1; }
  // True when the last generate_stream ended at one of the request's stop
  // strings (which the backend cuts off itself, so its receiver never sees
  // them); false when it ended otherwise or this backend does not tell.
  virtual bool last_hit_stop() const { return false; }
  // The full compute verdict for the user.
  virtual ComputeStatus compute_status();

 protected:
  explicit Backend(std::string name = "base") : name_(std::move(name)) {}

 private:
  std::string name_;
  std::string last_error_;
};

// Builds a backend by name, case-insensitively: "compat" (llama.cpp, with
// `threads` and `n_ctx`), or "native" (also the empty name) over
// `engine_module`. Throws BackendError with "native backend requires the
// compiled engine module" when native is asked for without a module, and
// "unknown backend '<name>' — use 'native' or 'compat'" for any other name.
std::unique_ptr<Backend> make_backend(std::string_view name, std::shared_ptr<const NativeModule> engine_module,
                                      int threads = 4, int n_ctx = 8192);

}  // namespace quorvel::runtime
