#include "weights.h"

namespace quorvel::test_models {
namespace {

// SplitMix64: tiny, fast, and defined bit for bit, unlike the distributions
// of <random>, whose output differs between standard libraries.
uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

}  // namespace

std::vector<float> random_weights(uint64_t seed, std::string_view tensor_name, size_t count, float scale) {
  uint64_t state = seed ^ fnv1a(tensor_name);
  std::vector<float> values(count);
  for (float& v : values) {
    // The top 24 bits give a float in [0, 1) exactly.
    const float unit = static_cast<float>(splitmix64(state) >> 40) * (1.0f / 16777216.0f);
    v = (2.0f * unit - 1.0f) * scale;
  }
  return values;
}

}  // namespace quorvel::test_models
