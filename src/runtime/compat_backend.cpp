#include "runtime/compat_backend.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <exception>
#include <functional>
#include <string_view>
#include <vector>

#include "ggml-backend.h"
#include "llama.h"
#include "platform/console.h"
#include "platform/text.h"
#include "runtime/compute_thread.h"
#include "runtime/gpu_probe.h"
#include "runtime/jinja_template.h"
#include "runtime/llama_info.h"
#include "runtime/sampling.h"
#include "runtime/stop_filter.h"

namespace quorvel::runtime {

namespace {

constexpr std::string_view UNSUPPORTED_MESSAGE_HEAD = "This model's type isn't supported by the current engine";
constexpr std::string_view UNSUPPORTED_MESSAGE_TAIL =
    ". It's either newer than the installed engine, or it's a non-text model (for example a vision or embedding "
    "model). Quorvel runs text chat models in GGUF format. If the model was released recently, a future Quorvel "
    "build with an updated engine should run it.";
constexpr std::string_view LOAD_FAILED_MESSAGE =
    "The model couldn't be loaded. The file may be incomplete or corrupt — try re-downloading — or the context size "
    "may be set too high for this model.";

// The same expert-tensor pattern llama.cpp's own --cpu-moe and --n-cpu-moe use.
constexpr std::string_view EXPERT_TENSORS = "\\.ffn_(up|down|gate|gate_up)_(ch|)exps";

// How many characters of the last user message must survive a template render.
constexpr std::size_t PROBE_CHARS = 30;

using platform::append_valid_utf8;
using platform::is_valid_utf8;
using platform::trim;

// Turns a token's bytes into the pieces the receiver sees: whole UTF-8
// characters only, and never text at or after a stop string. Only the tail
// that could still be the start of a stop string (or of a character) is held
// back; everything else goes out as soon as it arrives.
class PieceStream {
 public:
  PieceStream(const std::vector<std::string>& stops, const StreamCallback& on_token)
      : stops_(stops), on_token_(on_token) {}

  // Takes one token's text. True when generation must end: a stop string
  // was reached, or the receiver asked to stop.
  bool push(std::string_view bytes) {
    std::string_view text = bytes;
    if (!tail_.empty() || !is_valid_utf8(bytes)) {
      joined_.assign(tail_);
      joined_.append(bytes);
      tail_.clear();
      chars_.clear();
      append_valid_utf8(joined_, chars_, tail_);
      text = chars_;
    }
    if (text.empty()) return false;
    const bool gone = deliver(stops_.feed(text));
    return ended_ = gone || stops_.hit();
  }

  // Generation ended: what was held back for a stop string that never came
  // is part of the answer after all. A character still cut off is dropped.
  void finish() {
    if (!ended_) deliver(stops_.flush());
    tail_.clear();
  }

  // True once a stop string ended the text.
  bool hit_stop() const { return stops_.hit(); }

 private:
  bool deliver(std::string_view text) { return !text.empty() && on_token_(text, false); }

  StopFilter stops_;
  const StreamCallback& on_token_;
  std::string tail_;    // the start of a character cut off by a token boundary
  std::string joined_;  // scratch: tail_ followed by the next token's bytes
  std::string chars_;   // scratch: the whole characters of joined_
  bool ended_ = false;
};

// The text of one token, as far as llama.cpp gives it (control tokens render
// as nothing unless `special`), in `buf`.
std::string_view token_text(const llama_vocab* vocab, llama_token token, std::string& buf, bool special) {
  if (buf.size() < 64) buf.resize(64);
  int n = llama_token_to_piece(vocab, token, buf.data(), static_cast<int32_t>(buf.size()), 0, special);
  if (n < 0) {
    buf.resize(static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, buf.data(), static_cast<int32_t>(buf.size()), 0, special);
  }
  return std::string_view(buf.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<std::int64_t> parse_whole_number(std::string_view text) {
  text = trim(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

struct CompatBackend::Llm {
  llama_model* model = nullptr;
  llama_context* ctx = nullptr;
  const llama_vocab* vocab = nullptr;
  // The tokens whose state the context holds, in order: the prefix a next
  // prompt may reuse.
  std::vector<llama_token> evaluated;
  std::vector<llama_token> prompt;  // scratch, kept for its capacity
  std::string piece;                // scratch for one token's text
  std::unique_ptr<JinjaChatTemplate> chat_template;  // parsed on first use
  std::string eos_text;

  Llm() = default;
  Llm(const Llm&) = delete;
  Llm& operator=(const Llm&) = delete;
  ~Llm() {
    if (ctx) llama_free(ctx);
    if (model) llama_model_free(model);
  }

  // After a failed evaluation the context's contents are unknown.
  void forget_evaluated() {
    if (llama_memory_t mem = llama_get_memory(ctx)) llama_memory_clear(mem, true);
    evaluated.clear();
  }
};

CompatBackend::CompatBackend(int threads, int n_ctx)
    : Backend("compat"), threads_(threads > 0 ? threads : 4), n_ctx_(n_ctx > 0 ? n_ctx : 8192) {
  ensure_llama_ready();
  // llama.cpp is linked in; what can be missing is any device for it to run on.
  llama_present_ = ggml_backend_dev_count() > 0;
  if (!llama_present_) {
    platform::print_line(
        "[Quorvel] compat backend selected, but llama.cpp found no compute device in this build; models cannot be "
        "loaded.");
  }
}

CompatBackend::~CompatBackend() { dispose_llm(); }

void CompatBackend::dispose_llm() {
  // Drop our reference before freeing, so nothing can reach a half-freed model.
  std::unique_ptr<Llm> old = std::move(llm_);
  old.reset();
}

void CompatBackend::unload() { dispose_llm(); }

void CompatBackend::set_context(int n_ctx) {
  if (n_ctx > 0) n_ctx_ = n_ctx;
}

void CompatBackend::set_threads(int threads) {
  if (threads > 0) threads_ = threads;
}

void CompatBackend::set_gpu_layers(int layers) { gpu_layers_ = layers; }

void CompatBackend::set_moe_placement(bool cpu_moe, int n_cpu_moe) {
  cpu_moe_ = cpu_moe;
  n_cpu_moe_ = std::max(n_cpu_moe, 0);
}

bool CompatBackend::supports_moe_placement() {
  if (!moe_supported_) {
    try {
      ensure_llama_ready();
      moe_supported_ = llama_max_tensor_buft_overrides() > 1 && ggml_backend_cpu_buffer_type() != nullptr;
    } catch (...) {
      moe_supported_ = false;
    }
  }
  return *moe_supported_;
}

bool CompatBackend::load_model(const std::string& path) {
  if (!llama_present_) {
    throw BackendError("llama.cpp support is missing: this build found no compute device to run models on");
  }
  dispose_llm();

  std::string error;
  try {
    LlamaLogCapture capture;
    llama_model_params mp = llama_model_default_params();
    mp.n_gpu_layers = gpu_layers_ < 0 ? -1 : gpu_layers_;

    // Expert tensors stay in CPU memory when they match one of these
    // patterns; the strings must outlive the load.
    std::vector<std::string> patterns;
    std::vector<llama_model_tensor_buft_override> overrides;
    if ((cpu_moe_ || n_cpu_moe_ > 0) && supports_moe_placement()) {
      if (cpu_moe_) {
        patterns.emplace_back(EXPERT_TENSORS);
      } else {
        // One pattern per layer, within what llama.cpp accepts.
        int layers = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n_cpu_moe_),
                                                            llama_max_tensor_buft_overrides() - 1));
        for (int i = 0; i < layers; ++i) patterns.push_back("blk\\." + std::to_string(i) + std::string(EXPERT_TENSORS));
      }
      for (const std::string& p : patterns) overrides.push_back({p.c_str(), ggml_backend_cpu_buffer_type()});
      overrides.push_back({nullptr, nullptr});
      mp.tensor_buft_overrides = overrides.data();
    }

    auto llm = std::make_unique<Llm>();
    llm->model = llama_model_load_from_file(path.c_str(), mp);
    if (!llm->model) {
      error = capture.text();
      if (error.empty()) error = "llama.cpp could not load " + path;
    } else {
      llama_context_params cp = llama_context_default_params();
      cp.n_ctx = static_cast<uint32_t>(n_ctx_);
      cp.n_threads = threads_;
      cp.n_threads_batch = threads_;
      llm->ctx = llama_init_from_model(llm->model, cp);
      if (!llm->ctx) {
        error = capture.text();
        if (error.empty()) error = "llama.cpp could not create a context of " + std::to_string(n_ctx_) + " tokens";
      }
    }
    if (error.empty()) {
      llm->vocab = llama_model_get_vocab(llm->model);
      llm_ = std::move(llm);
      last_prompt_ = {};
      set_last_error("");
      return true;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }

  std::string lowered = platform::to_lower(error);
  if (lowered.find("architect") != std::string::npos || lowered.find("unknown model") != std::string::npos) {
    std::string version = llama_version_text();
    std::string suffix = version.empty() ? "" : " (engine: llama.cpp " + version + ")";
    set_last_error(std::string(UNSUPPORTED_MESSAGE_HEAD) + suffix + std::string(UNSUPPORTED_MESSAGE_TAIL));
    platform::print_line("[Quorvel] compat load failed — unsupported architecture. Details: " + error);
  } else {
    set_last_error(std::string(LOAD_FAILED_MESSAGE));
    platform::print_line("[Quorvel] compat load failed (n_ctx=" + std::to_string(n_ctx_) + "): " + error);
  }
  dispose_llm();
  return false;
}

void CompatBackend::generate_stream(const std::string& prompt, const GenerateRequest& params,
                                    const StreamCallback& on_token) {
  if (!llm_) throw BackendError("compat backend: no model loaded");
  Llm& m = *llm_;

  std::vector<std::string> stops;
  if (params.stop) {
    for (const std::string& s : *params.stop) {
      if (!s.empty()) stops.push_back(s);
    }
  }

  // Special tokens written in the prompt (a template's turn markers) are
  // parsed as such; BOS is added when the vocabulary asks for it.
  std::vector<llama_token>& tokens = m.prompt;
  tokens.resize(prompt.size() + 2);
  int n = llama_tokenize(m.vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                         static_cast<int32_t>(tokens.size()), true, true);
  if (n < 0 && n != INT32_MIN) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(m.vocab, prompt.data(), static_cast<int32_t>(prompt.size()), tokens.data(),
                       static_cast<int32_t>(tokens.size()), true, true);
  }
  if (n < 0) throw BackendError("compat backend: the prompt could not be tokenised");
  tokens.resize(static_cast<std::size_t>(n));
  if (tokens.empty()) throw BackendError("compat backend: the prompt is empty");

  const std::size_t n_ctx = llama_n_ctx(m.ctx);
  if (tokens.size() >= n_ctx) {
    throw BackendError("Requested tokens (" + std::to_string(tokens.size()) + ") exceed context window of " +
                       std::to_string(n_ctx));
  }

  // Reuse the evaluated prefix. The last prompt token is evaluated again in
  // any case, for the logits the first sample needs.
  llama_memory_t mem = llama_get_memory(m.ctx);
  std::size_t keep = 0;
  const std::size_t common = std::min(m.evaluated.size(), tokens.size());
  while (keep < common && m.evaluated[keep] == tokens[keep]) ++keep;
  keep = std::min(keep, tokens.size() - 1);
  if (keep < m.evaluated.size() && mem && !llama_memory_seq_rm(mem, 0, static_cast<llama_pos>(keep), -1)) {
    keep = 0;  // this memory cannot drop a partial sequence (recurrent state)
  }
  if (keep > 0 && mem) {
    // A sliding-window cache may already have dropped the positions the
    // next tokens would attend to.
    int32_t n_swa = llama_model_n_swa(m.model);
    if (n_swa > 0 && llama_memory_seq_pos_min(mem, 0) > std::max<llama_pos>(0, static_cast<llama_pos>(keep) - n_swa)) {
      keep = 0;
    }
  }
  if (keep == 0 && !m.evaluated.empty()) m.forget_evaluated();
  m.evaluated.resize(keep);

  if (!compute_) compute_ = std::make_unique<ComputeThread>();
  llama_batch batch{};
  int rc = 0;
  const std::function<void()> evaluate = [&] { rc = llama_decode(m.ctx, batch); };

  const std::size_t n_batch = std::max<uint32_t>(llama_n_batch(m.ctx), 1);
  for (std::size_t i = keep; i < tokens.size(); i += n_batch) {
    const std::size_t chunk = std::min(n_batch, tokens.size() - i);
    batch = llama_batch_get_one(tokens.data() + i, static_cast<int32_t>(chunk));
    compute_->run(evaluate);
    if (rc != 0) {
      m.forget_evaluated();
      throw BackendError("llama.cpp could not evaluate the prompt (llama_decode returned " + std::to_string(rc) + ")");
    }
    m.evaluated.insert(m.evaluated.end(), tokens.begin() + static_cast<std::ptrdiff_t>(i),
                       tokens.begin() + static_cast<std::ptrdiff_t>(i + chunk));
  }
  last_prompt_ = {tokens.size(), tokens.size() - keep};
  last_tokens_ = 0;
  last_hit_stop_ = false;

  SamplerPtr sampler = make_sampler(m.vocab, params);
  // The chain remembers the prompt's last tokens too, as llama.cpp's own server does.
  const std::size_t primed = std::min<std::size_t>(tokens.size(), SAMPLER_HISTORY);
  for (std::size_t i = tokens.size() - primed; i < tokens.size(); ++i) llama_sampler_accept(sampler.get(), tokens[i]);

  PieceStream out(stops, on_token);
  const int limit = params.max_tokens > 0 ? params.max_tokens : INT_MAX;
  for (int produced = 0; produced < limit;) {
    llama_token token = llama_sampler_sample(sampler.get(), m.ctx, -1);
    if (llama_vocab_is_eog(m.vocab, token)) break;
    ++produced;
    last_tokens_ = produced;
    if (out.push(token_text(m.vocab, token, m.piece, false))) break;
    if (produced >= limit || m.evaluated.size() >= n_ctx) break;
    batch = llama_batch_get_one(&token, 1);
    compute_->run(evaluate);
    if (rc != 0) {
      m.forget_evaluated();
      throw BackendError("llama.cpp could not evaluate a generated token (llama_decode returned " +
                         std::to_string(rc) + ")");
    }
    m.evaluated.push_back(token);
  }
  out.finish();
  last_hit_stop_ = out.hit_stop();
  on_token(std::string_view(), true);
}

std::optional<std::string> CompatBackend::chat_template_prompt(const std::string& system,
                                                               const std::vector<Message>& messages) {
  if (!llm_) return std::nullopt;
  Llm& m = *llm_;
  try {
    if (!m.chat_template) {
      const char* source = llama_model_chat_template(m.model, nullptr);
      if (!source || !*source) return std::nullopt;
      llama_token eos = llama_vocab_eos(m.vocab);
      m.eos_text.clear();
      if (eos != LLAMA_TOKEN_NULL) {
        std::string buf, tail;
        append_valid_utf8(token_text(m.vocab, eos, buf, true), m.eos_text, tail);
      }
      m.chat_template = std::make_unique<JinjaChatTemplate>(source, m.eos_text);
    }
    std::string rendered = m.chat_template->render(system, messages);

    // A template that ignores the messages' text renders a prompt without
    // the user's words; the built-in layouts serve better then.
    std::string_view last_user;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role == "user") {
        last_user = it->content;
        break;
      }
    }
    std::string_view probe = platform::utf8_prefix(trim(last_user), PROBE_CHARS);
    if (!probe.empty() && rendered.find(probe) == std::string::npos) return std::nullopt;
    if (rendered.empty()) return std::nullopt;
    return rendered;
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] embedded chat template unavailable (") + e.what() +
                         "); using built-in.");
    return std::nullopt;
  }
}

void CompatBackend::clear_cache() {
  if (!llm_) return;
  try {
    llm_->forget_evaluated();
  } catch (...) {
  }
}

std::int64_t CompatBackend::max_context() {
  if (!llm_) return 0;
  const llama_model* model = llm_->model;
  constexpr std::string_view suffix = ".context_length";
  char key[256];
  const int32_t count = llama_model_meta_count(model);
  for (int32_t i = 0; i < count; ++i) {
    int32_t len = llama_model_meta_key_by_index(model, i, key, sizeof key);
    if (len <= 0) continue;
    std::string_view name(key, std::min<std::size_t>(static_cast<std::size_t>(len), sizeof key - 1));
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    char value[64];
    int32_t vlen = llama_model_meta_val_str_by_index(model, i, value, sizeof value);
    if (vlen > 0 && static_cast<std::size_t>(vlen) < sizeof value) {
      if (auto n = parse_whole_number(std::string_view(value, static_cast<std::size_t>(vlen)))) return *n;
    }
    break;
  }
  if (int32_t trained = llama_model_n_ctx_train(model); trained > 0) return trained;
  if (uint32_t n = llama_n_ctx(llm_->ctx); n > 0) return n;
  return 0;
}

ComputeStatus CompatBackend::compute_status() { return gpu_probe::describe(); }

std::string CompatBackend::compute_backend() { return compute_status().label; }

const std::set<std::string>& CompatBackend::compiled_backends() {
  static const std::set<std::string> shipped = gpu_probe::compiled_backends();
  return shipped;
}

}  // namespace quorvel::runtime
