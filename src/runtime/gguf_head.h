#pragma once
// Facts about a model file read from its GGUF key/value header alone: the
// architecture family, the layer count and the expert count. No weights are
// read and no model runtime is needed, so the answers arrive in milliseconds
// and can be asked of every file in a listing.
//
// The header is untrusted input: every length and count is checked against
// the file before it is used, and reading stops at the end of the key/value
// block. Nothing here throws.

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel::runtime::gguf_head {

// The shape of a model as its header describes it.
struct ModelShape {
  std::string arch;         // "general.architecture", empty when not found
  std::int64_t layers = 0;  // the last "*.block_count" integer, 0 when not found
  std::int64_t experts = 0; // the last "*.expert_count" integer, 0 when not found

  // More than one expert means a Mixture-of-Experts model.
  bool is_moe() const { return experts > 1; }

  bool operator==(const ModelShape&) const = default;
};

// The architecture name from the header, or "unknown" when the file has
// none or cannot be read. Cached per path text for the life of the process:
// a model file is taken not to change while the program runs.
std::string model_arch(const std::filesystem::path& path);

// The shape from the header; a fault part-way (a truncated or garbled file)
// gives what was found before it. Cached per path text like model_arch.
ModelShape model_shape(const std::filesystem::path& path);

}  // namespace quorvel::runtime::gguf_head
