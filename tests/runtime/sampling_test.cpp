#include "runtime/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "llama.h"
#include "runtime/llama_info.h"
#include "sampling.h"  // llama.cpp's common library: its default chain is the reference

namespace quorvel::runtime {
namespace {

struct ModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};

// The tiny test model's vocabulary (32000 tokens), without its weights.
class Vocabulary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ensure_llama_ready();
    llama_model_params mp = llama_model_default_params();
    mp.vocab_only = true;
    model_.reset(llama_model_load_from_file(QUORVEL_TEST_MODELS_DIR "/tiny-dense.gguf", mp));
    ASSERT_NE(model_, nullptr);
  }
  static void TearDownTestSuite() { model_.reset(); }

  static const llama_vocab* vocab() { return llama_model_get_vocab(model_.get()); }
  static int n_vocab() { return llama_vocab_n_tokens(vocab()); }

  // Every token of the vocabulary as a candidate, with uneven logits: a few
  // strong ones, a long tail, some ties.
  static std::vector<llama_token_data> candidates() {
    std::vector<llama_token_data> c;
    for (llama_token t = 0; t < n_vocab(); ++t) {
      const float logit = t % 211 == 7 ? 9.0f - static_cast<float>(t % 5) : -static_cast<float>(t % 89) * 0.13f;
      c.push_back({t, logit, 0.0f});
    }
    return c;
  }

  inline static std::unique_ptr<llama_model, ModelDeleter> model_;
};

struct Sampling {
  double temperature, top_p;
  int top_k;
  double repeat_penalty;
};

const Sampling CASES[] = {
    {0.7, 0.9, 40, 1.1},   // the API's defaults
    {2.0, 1.0, 0, 1.0},    // hot, with top-k, top-p and the penalty all off
    {0.0, 0.9, 40, 1.3},   // greedy
    {1.0, 0.5, 100, 1.0},  // temperature 1 leaves the logits alone
    {1.3, 0.95, 1, 0.8},   // a penalty below 1 favours repeats
};

// The recent tokens both chains are told of: several of the strong
// candidates, one of them twice.
const llama_token HISTORY[] = {7, 218, 429, 7, 640, 12, 13};

// The candidates left after every sampler of `chain` but its final draw.
std::vector<llama_token_data> filtered(llama_sampler* chain, std::vector<llama_token_data> cands) {
  for (llama_token t : HISTORY) llama_sampler_accept(chain, t);
  llama_token_data_array arr{cands.data(), cands.size(), -1, false};
  const int n = llama_sampler_chain_n(chain);
  for (int i = 0; i + 1 < n; ++i) llama_sampler_apply(llama_sampler_chain_get(chain, i), &arr);
  return std::vector<llama_token_data>(arr.data, arr.data + arr.size);
}

TEST_F(Vocabulary, ChainIsLlamaCppsDefaultChainWithTheRequestsFourValues) {
  for (const Sampling& s : CASES) {
    SCOPED_TRACE("temperature " + std::to_string(s.temperature) + ", top_p " + std::to_string(s.top_p) +
                 ", top_k " + std::to_string(s.top_k) + ", repeat_penalty " + std::to_string(s.repeat_penalty));
    GenerateRequest request;
    request.temperature = s.temperature;
    request.top_p = s.top_p;
    request.top_k = s.top_k;
    request.repeat_penalty = s.repeat_penalty;
    SamplerPtr ours = make_sampler(vocab(), request);

    common_params_sampling defaults;
    defaults.temp = static_cast<float>(s.temperature);
    defaults.top_p = static_cast<float>(s.top_p);
    defaults.top_k = s.top_k;
    defaults.penalty_repeat = static_cast<float>(s.repeat_penalty);
    common_sampler_ptr reference(common_sampler_init(model_.get(), defaults));
    llama_sampler* theirs = common_sampler_get(reference.get());

    EXPECT_EQ(sampler_names(ours.get()), sampler_names(theirs));

    // Every sampler does the same to the candidates, whether they come in
    // token order (as in generation) or not.
    std::vector<llama_token_data> in_order = candidates(), reversed = candidates();
    std::reverse(reversed.begin(), reversed.end());
    for (const auto& cands : {in_order, reversed}) {
      const auto a = filtered(ours.get(), cands);
      const auto b = filtered(theirs, cands);
      ASSERT_EQ(a.size(), b.size());
      for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].id, b[i].id) << "at " << i;
        EXPECT_FLOAT_EQ(a[i].logit, b[i].logit) << "token " << a[i].id;
      }
      llama_sampler_reset(ours.get());
      llama_sampler_reset(theirs);
    }
  }
}

// Without a floor relative to the likeliest token, a high temperature spreads
// the draw over the whole tail of unlikely tokens.
TEST_F(Vocabulary, HotSamplingNeverDrawsFromTheFarTail) {
  GenerateRequest hot;
  hot.temperature = 2.0;
  hot.top_p = 1.0;
  hot.top_k = 0;
  hot.repeat_penalty = 1.0;
  SamplerPtr chain = make_sampler(vocab(), hot);
  // One clear favourite; every other token 30 times less likely, which at
  // temperature 2 would still take almost every draw.
  std::vector<llama_token_data> cands = candidates();
  for (auto& c : cands) c.logit = c.id == 42 ? std::log(30.0f) : 0.0f;
  for (int draw = 0; draw < 50; ++draw) {
    std::vector<llama_token_data> copy = cands;
    llama_token_data_array arr{copy.data(), copy.size(), -1, false};
    llama_sampler_apply(chain.get(), &arr);
    ASSERT_GE(arr.selected, 0);
    EXPECT_EQ(arr.data[arr.selected].id, 42);
  }
}

}  // namespace
}  // namespace quorvel::runtime
