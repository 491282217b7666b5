#pragma once
// Writes a recipe out as a GGUF file through ggml's own gguf API, so the file
// is exactly what llama.cpp's converters would produce for such a model.

#include <cstdint>
#include <stdexcept>

#include "recipe.h"

namespace quorvel::test_models {

// An unreadable tokenizer or template source, or a failed write.
class ModelWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct WrittenModel {
  uint64_t parameters = 0;   // weights in all tensors
  uint64_t vocab_size = 0;   // tokens taken from the vocabulary file
  uint64_t file_bytes = 0;   // size on disk, after any truncation
  bool chat_template = false;
};

// Writes the model the recipe describes to `recipe.output`. The file appears
// only when complete (written beside it, then renamed), so an interrupted run
// never leaves a half file that looks finished. The same recipe always gives
// the same bytes. Throws ModelWriteError; the recipe is assumed validated.
WrittenModel write_model(const ModelRecipe& recipe);

}  // namespace quorvel::test_models
