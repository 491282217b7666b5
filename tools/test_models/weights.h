#pragma once
// Deterministic pseudo-random weights. Each tensor's values depend only on the
// seed and the tensor's name, so the same recipe always gives the same bytes,
// whatever the order in which tensors are written.

#include <cstdint>
#include <string_view>
#include <vector>

namespace quorvel::test_models {

// `count` values drawn uniformly from [-scale, scale], reproducible for the
// same (seed, tensor name).
std::vector<float> random_weights(uint64_t seed, std::string_view tensor_name, size_t count, float scale);

}  // namespace quorvel::test_models
