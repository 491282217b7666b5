/*
 * Builds the sampler chain the llama.cpp backend uses to draw each token, and supplies one custom
 * member, RepeatPenalty. That member is plugged into llama.cpp through a llama_sampler_i table
 * whose callbacks reach the object through the sampler's ctx pointer. The chain owns each member
 * once it is added and is freed through SamplerPtr. The penalty's window is filled by the chain's
 * accept calls and read on every apply.
 */
#include "runtime/sampling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>

namespace quorvel::runtime {

namespace {

// llama.cpp's defaults (common_params_sampling) for what a request does not set.
constexpr float MIN_P = 0.05f;
constexpr float TYPICAL_P = 1.0f;         // off
constexpr float TOP_N_SIGMA = -1.0f;      // off
constexpr float XTC_PROBABILITY = 0.0f;   // off
constexpr float XTC_THRESHOLD = 0.10f;
constexpr float DYNATEMP_RANGE = 0.0f;    // a fixed temperature
constexpr float DYNATEMP_EXPONENT = 1.0f;
constexpr float DRY_MULTIPLIER = 0.0f;    // off
constexpr float DRY_BASE = 1.75f;
constexpr int DRY_ALLOWED_LENGTH = 2;
constexpr std::size_t MIN_KEEP = 0;

// The repeat penalty of llama.cpp's "penalties" sampler without frequency or
// presence terms: every distinct token among the last SAMPLER_HISTORY has its
// logit divided by the penalty (multiplied when not positive).
class RepeatPenalty {
 public:
  explicit RepeatPenalty(float penalty) : penalty_(penalty) {}

  // Only exactly 1.0 switches the penalty off; the sampler stays in the chain and only its
  // reported name changes.
  bool off() const { return penalty_ == 1.0f; }

  // Ring buffer over the last SAMPLER_HISTORY tokens: after 70 accepts, size_ stays 64 and next_
  // is 6, the slot the 71st token overwrites.
  void accept(llama_token token) {
    window_[next_] = token;
    next_ = (next_ + 1) % window_.size();
    size_ = std::min(size_ + 1, window_.size());
  }

  void apply(llama_token_data_array* cur) {
    if (off() || size_ == 0) return;
    // Until the window fills, its filled slots are the first size_, since writing starts at slot
    // 0. Sorting and unique keep each token once, so a token seen three times is penalised only
    // once.
    std::copy_n(window_.begin(), size_, distinct_.begin());
    auto end = distinct_.begin() + static_cast<std::ptrdiff_t>(size_);
    std::sort(distinct_.begin(), end);
    end = std::unique(distinct_.begin(), end);
    for (auto it = distinct_.begin(); it != end; ++it) {
      // With a penalty of 1.1, a logit of 2.0 becomes about 1.82 and a logit of -2.0 becomes -2.2,
      // so both tokens become less likely.
      if (llama_token_data* c = find(cur, *it)) c->logit = c->logit <= 0.0f ? c->logit * penalty_ : c->logit / penalty_;
    }
    // The logits have changed, so any earlier sort order no longer holds.
    cur->sorted = false;
  }

  // Slot contents stay in place; with size_ at 0 they are never read, and new tokens overwrite
  // them from slot 0.
  void reset() {
    size_ = 0;
    next_ = 0;
  }

 private:
  // At the head of the chain the candidates are the vocabulary in token
  // order; elsewhere the token is looked for.
  static llama_token_data* find(llama_token_data_array* cur, llama_token token) {
    const auto at = static_cast<std::size_t>(token);
    // When the candidates are indexed by token id, the token sits at its own index and is found at
    // once; otherwise a linear scan looks for it.
    if (token >= 0 && at < cur->size && cur->data[at].id == token) return &cur->data[at];
    for (std::size_t i = 0; i < cur->size; ++i) {
      if (cur->data[i].id == token) return &cur->data[i];
    }
    return nullptr;
  }

  float penalty_;
  std::array<llama_token, SAMPLER_HISTORY> window_{};
  std::array<llama_token, SAMPLER_HISTORY> distinct_{};
  std::size_t size_ = 0;
  std::size_t next_ = 0;
};

// ctx holds the RepeatPenalty created with the sampler, either by make_sampler or by clone, which
// copies the whole window and position.
RepeatPenalty& penalty_of(const llama_sampler* s) { return *static_cast<RepeatPenalty*>(s->ctx); }

// Not const: llama.cpp takes the interface by a plain pointer.
llama_sampler_i REPEAT_PENALTY_I = {
    .name = [](const llama_sampler* s) { return penalty_of(s).off() ? "?penalties" : "penalties"; },
    .accept = [](llama_sampler* s, llama_token token) { penalty_of(s).accept(token); },
    .apply = [](llama_sampler* s, llama_token_data_array* cur) { penalty_of(s).apply(cur); },
    .reset = [](llama_sampler* s) { penalty_of(s).reset(); },
    .clone = [](const llama_sampler* s) { return llama_sampler_init(s->iface, new RepeatPenalty(penalty_of(s))); },
    .free = [](llama_sampler* s) { delete &penalty_of(s); },
    .backend_init = nullptr,
    .backend_accept = nullptr,
    .backend_apply = nullptr,
    .backend_set_input = nullptr,
    .backend_reset = nullptr,
    .copy_state = nullptr,
};

}  // namespace

SamplerPtr make_sampler(const llama_vocab* vocab, const GenerateRequest& p) {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  auto add = [&](llama_sampler* s) { llama_sampler_chain_add(chain.get(), s); };

  int32_t n_suppress = 0;
  const llama_token* suppress = llama_vocab_get_suppress_tokens(vocab, &n_suppress);
  // Each suppressed token gets a bias of minus infinity, so it can never be drawn.
  if (n_suppress > 0) {
    std::vector<llama_logit_bias> never;
    for (int32_t i = 0; i < n_suppress; ++i) never.push_back({suppress[i], -INFINITY});
    add(llama_sampler_init_logit_bias(llama_vocab_n_tokens(vocab), n_suppress, never.data()));
  }
  // The order matters: the penalty sees every candidate before top-k and the later filters narrow
  // them, and temperature is applied just before the draw.
  add(llama_sampler_init(&REPEAT_PENALTY_I, new RepeatPenalty(static_cast<float>(p.repeat_penalty))));
  const char* dry_breakers[] = {"\n", ":", "\"", "*"};
  add(llama_sampler_init_dry(vocab, DRY_MULTIPLIER, DRY_BASE, DRY_ALLOWED_LENGTH, SAMPLER_HISTORY, dry_breakers,
                             std::size(dry_breakers)));
  add(llama_sampler_init_top_n_sigma(TOP_N_SIGMA));
  add(llama_sampler_init_top_k(p.top_k));
  add(llama_sampler_init_typical(TYPICAL_P, MIN_KEEP));
  add(llama_sampler_init_top_p(static_cast<float>(p.top_p), MIN_KEEP));
  add(llama_sampler_init_min_p(MIN_P, MIN_KEEP));
  add(llama_sampler_init_xtc(XTC_PROBABILITY, XTC_THRESHOLD, MIN_KEEP, LLAMA_DEFAULT_SEED));
  add(llama_sampler_init_temp_ext(static_cast<float>(p.temperature), DYNATEMP_RANGE, DYNATEMP_EXPONENT));
  add(llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

std::vector<std::string> sampler_names(llama_sampler* chain) {
  std::vector<std::string> names;
  const int n = llama_sampler_chain_n(chain);
  for (int i = 0; i < n; ++i) names.emplace_back(llama_sampler_name(llama_sampler_chain_get(chain, i)));
  return names;
}

}  // namespace quorvel::runtime
