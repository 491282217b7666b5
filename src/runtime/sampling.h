#pragma once
// How the llama.cpp backend draws each next token: the sampler chain for one
// answer. It is llama.cpp's own default chain, in its order and with its
// default values, except for the four values a request sets: top-k, top-p,
// temperature and the repeat penalty.

#include <memory>
#include <string>
#include <vector>

#include "llama.h"
#include "runtime/generate_request.h"

namespace quorvel::runtime {

struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// How many recent tokens the chain's memory covers (the repeat penalty's
// window). Telling the chain of more prompt tokens than this changes nothing.
inline constexpr int SAMPLER_HISTORY = 64;

// The chain for one answer over `vocab`, drawing with a random seed:
// the vocabulary's suppressed tokens (when it has any), the repeat penalty
// over the last SAMPLER_HISTORY tokens, DRY (off), top-n-sigma (off), top-k,
// typical (off), top-p, min-p 0.05, XTC (off), temperature, the draw.
// A temperature of 0 or below keeps only the likeliest candidate. Tokens
// reach the chain's memory through llama_sampler_accept, the drawn ones
// through llama_sampler_sample.
//
// The repeat penalty is computed as llama.cpp's "penalties" sampler does and
// carries its name, but touches only the tokens in its window rather than
// looking every candidate up: at the head of the chain the candidates are
// the whole vocabulary, once per generated token.
SamplerPtr make_sampler(const llama_vocab* vocab, const GenerateRequest& params);

// The names of a chain's samplers, in order, as llama.cpp reports them; a
// sampler that its values switch off is named with a leading "?".
std::vector<std::string> sampler_names(llama_sampler* chain);

}  // namespace quorvel::runtime
