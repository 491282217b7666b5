#pragma once
// What one generated model looks like: architecture, dimensions, weight type,
// where its tokenizer and chat template come from, and how the file is cut.
// The named presets are the models the build makes for the tests and the
// benchmark; command-line options adjust a preset or describe a model outright.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"

namespace quorvel::test_models {

// A bad command line or an impossible model shape; the message says which.
class RecipeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a truncated file ends.
enum class Truncation {
  none,   // the whole file
  vocab,  // in the middle of the tokenizer's token list: the architecture and
          // dimensions are still readable, the vocabulary is not
  data,   // in the middle of the tensor data: the whole header is readable
  bytes,  // after `truncate_bytes` bytes
};

struct ModelRecipe {
  std::string arch = "llama";  // general.architecture and the prefix of the dimension keys
  std::string name = "quorvel-test";  // general.name
  uint32_t n_embd = 64;
  uint32_t n_layer = 2;
  uint32_t n_head = 4;
  uint32_t n_head_kv = 2;
  uint32_t n_ff = 128;  // per expert when the model has experts
  uint32_t context_length = 2048;
  uint32_t expert_count = 0;  // 0: a dense model
  uint32_t expert_used_count = 0;
  float rms_eps = 1e-5f;
  float rope_freq_base = 10000.0f;
  ggml_type weight_type = GGML_TYPE_F16;  // of the matrices; norms and the expert router stay f32
  uint64_t seed = 0x5157'4f52'5645'4cULL;
  // The end-of-turn tokens get a zero output row: their logit is then 0 while
  // the best of the other tokens is far above it, so greedy or top-k sampling
  // never ends an answer early and every generation runs to max_tokens.
  bool silence_eos = true;

  std::filesystem::path vocab;  // the GGUF whose tokenizer.* pairs are copied
  // The GGUF whose tokenizer.chat_template* pairs replace the vocabulary's own;
  // empty keeps whatever the vocabulary file carries.
  std::filesystem::path chat_template_from;
  bool drop_chat_template = false;  // write no chat template at all

  std::filesystem::path output;
  Truncation truncation = Truncation::none;
  uint64_t truncate_bytes = 0;
};

// The preset names: "tiny-dense", "tiny-moe", "unknown-arch", "bench".
std::vector<std::string> preset_names();

// The recipe of a preset, with vocabulary names resolved against `vocab_dir`
// (llama.cpp's models folder). Throws RecipeError for an unknown name.
ModelRecipe preset(const std::string& name, const std::filesystem::path& vocab_dir);

// A vocabulary given by short name ("llama-spm") becomes
// `vocab_dir`/ggml-vocab-<name>.gguf; anything that looks like a path
// (contains a '/' or ends in ".gguf") is taken as it is.
std::filesystem::path resolve_vocab(const std::string& name_or_path, const std::filesystem::path& vocab_dir);

// Reads the command line (without the program name) into a recipe: the
// preset first, then every other option over it. Throws RecipeError on an
// unknown option, a missing value, a bad number or an impossible shape.
ModelRecipe parse_command_line(const std::vector<std::string>& args, const std::filesystem::path& default_vocab_dir);

// Throws RecipeError when the dimensions cannot make a model llama.cpp would
// build (heads not dividing the width, rows that the weight type cannot
// block, more experts used than exist, no output path, ...).
void validate(const ModelRecipe& recipe);

// The usage text printed for --help and after a bad command line.
std::string usage();

}  // namespace quorvel::test_models
