/*
 * Turns a preset name and command-line options into a checked ModelRecipe. Each preset is a
 * function that fills a recipe, and a static table maps names to these functions; preset() looks a
 * name up and resolves vocabulary names against a folder. parse_command_line first picks out
 * --preset and --vocab-dir, builds the starting recipe from them, then applies every option in
 * order through a table of setters. A later option therefore overrides an earlier one and the
 * preset. validate() checks the finished shape, and usage() builds its preset list from the same
 * table.
 */
#include "recipe.h"

#include <charconv>
#include <functional>
#include <map>

namespace quorvel::test_models {
namespace {

// The tokenizer the small models share: llama.cpp's SentencePiece test vocabulary
// (32000 tokens, under 1 MB). It carries no chat template, so the one of the
// Phi-3 test vocabulary (same tokenizer family, same <s> token) is put beside it.
constexpr const char* SMALL_VOCAB = "llama-spm";
constexpr const char* TEMPLATE_VOCAB = "phi-3";

// A head is 64 / 4 = 16 values wide, and two query heads share each KV head. 64 and 128 are both
// multiples of Q8_0's 32-value block, so validate accepts this shape.
ModelRecipe tiny_dense(const std::filesystem::path& vocab_dir) {
  ModelRecipe r;
  r.name = "quorvel-tiny-dense";
  r.n_embd = 64;
  r.n_layer = 2;
  r.n_head = 4;
  r.n_head_kv = 2;
  r.n_ff = 128;
  r.context_length = 2048;
  r.weight_type = GGML_TYPE_Q8_0;
  r.vocab = resolve_vocab(SMALL_VOCAB, vocab_dir);
  r.chat_template_from = resolve_vocab(TEMPLATE_VOCAB, vocab_dir);
  return r;
}

// Copies tiny_dense and only adds expert counts, so the two presets differ only in their expert
// layers; n_ff 128 then applies per expert.
ModelRecipe tiny_moe(const std::filesystem::path& vocab_dir) {
  ModelRecipe r = tiny_dense(vocab_dir);
  r.name = "quorvel-tiny-moe";
  r.expert_count = 4;
  r.expert_used_count = 2;
  return r;
}

// Well-formed in every way except that llama.cpp has no such architecture.
ModelRecipe unknown_arch(const std::filesystem::path& vocab_dir) {
  // Keeps tiny_dense's valid shape so that the unknown architecture name is the only thing wrong
  // with the file.
  ModelRecipe r = tiny_dense(vocab_dir);
  r.arch = "quorvelnet";
  r.name = "quorvel-unknown-arch";
  return r;
}

// About 306M parameters in Q8_0 (~330 MB): large enough that generation speed
// is bound by the matrix products, as with a real model, small enough to make
// in seconds. Grouped-query attention as in current model families.
ModelRecipe bench(const std::filesystem::path& vocab_dir) {
  // A head is 1024 / 16 = 64 values wide, with 16 / 4 = 4 query heads per KV head; 1024 and 3072
  // are whole Q8_0 blocks.
  ModelRecipe r;
  r.name = "quorvel-bench-300m";
  r.n_embd = 1024;
  r.n_layer = 20;
  r.n_head = 16;
  r.n_head_kv = 4;
  r.n_ff = 3072;
  r.context_length = 4096;
  r.weight_type = GGML_TYPE_Q8_0;
  r.vocab = resolve_vocab(SMALL_VOCAB, vocab_dir);
  r.chat_template_from = resolve_vocab(TEMPLATE_VOCAB, vocab_dir);
  return r;
}

using PresetMaker = ModelRecipe (*)(const std::filesystem::path&);

// The table is built on the first call. std::map keeps names sorted, so preset_names() and usage()
// list bench, tiny-dense, tiny-moe, unknown-arch in that order.
const std::map<std::string, PresetMaker>& presets() {
  static const std::map<std::string, PresetMaker> table = {
      {"tiny-dense", tiny_dense},
      {"tiny-moe", tiny_moe},
      {"unknown-arch", unknown_arch},
      {"bench", bench},
  };
  return table;
}

// from_chars on an unsigned type takes no sign or whitespace, and the ptr != end test rejects
// trailing text. For example, "12x" stops after "12" and throws, and a value beyond 2^64-1 reports
// an error instead of wrapping.
uint64_t parse_u64(const std::string& option, const std::string& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw RecipeError(option + ": not a non-negative whole number: '" + text + "'");
  }
  return value;
}

// The range check runs on the 64-bit value, so "4294967296" throws "too large" rather than
// wrapping to 0.
uint32_t parse_u32(const std::string& option, const std::string& text) {
  const uint64_t value = parse_u64(option, text);
  if (value > UINT32_MAX) throw RecipeError(option + ": too large: " + text);
  return static_cast<uint32_t>(value);
}

ggml_type parse_type(const std::string& text) {
  if (text == "f32") return GGML_TYPE_F32;
  if (text == "f16") return GGML_TYPE_F16;
  if (text == "q8_0") return GGML_TYPE_Q8_0;
  throw RecipeError("--type: expected f32, f16 or q8_0, got '" + text + "'");
}

}  // namespace

std::vector<std::string> preset_names() {
  std::vector<std::string> names;
  for (const auto& [name, maker] : presets()) names.push_back(name);
  return names;
}

ModelRecipe preset(const std::string& name, const std::filesystem::path& vocab_dir) {
  const auto it = presets().find(name);
  if (it == presets().end()) throw RecipeError("unknown preset '" + name + "'");
  return it->second(vocab_dir);
}

// The size > 5 test needs something before ".gguf", so a bare ".gguf" counts as a short name. For
// example, "llama-spm" with folder "models" gives models/ggml-vocab-llama-spm.gguf.
std::filesystem::path resolve_vocab(const std::string& name_or_path, const std::filesystem::path& vocab_dir) {
  const bool looks_like_path = name_or_path.find('/') != std::string::npos ||
                               (name_or_path.size() > 5 && name_or_path.ends_with(".gguf"));
  if (looks_like_path) return name_or_path;
  return vocab_dir / ("ggml-vocab-" + name_or_path + ".gguf");
}

ModelRecipe parse_command_line(const std::vector<std::string>& args, const std::filesystem::path& default_vocab_dir) {
  // The preset and the vocabulary folder shape everything else, so they are
  // taken first wherever they stand on the line.
  std::filesystem::path vocab_dir = default_vocab_dir;
  std::string preset_name;
  // The loop stops one short of the end, so a trailing --preset with no value is skipped here and
  // reported later as "missing value". When an option repeats, its last occurrence wins.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--vocab-dir") vocab_dir = args[i + 1];
    if (args[i] == "--preset") preset_name = args[i + 1];
  }
  // Without a preset, the recipe starts from ModelRecipe's defaults (llama, F16) with the shared
  // small vocabulary. It has no chat_template_from, so only the vocabulary file's own template, if
  // any, is kept.
  ModelRecipe r = preset_name.empty() ? ModelRecipe{} : preset(preset_name, vocab_dir);
  if (preset_name.empty()) r.vocab = resolve_vocab(SMALL_VOCAB, vocab_dir);

  using Setter = std::function<void(const std::string&)>;
  // The setters capture r and vocab_dir by reference. vocab_dir is already final, so --vocab
  // resolves against it wherever --vocab-dir stands. The two no-op entries let the main loop step
  // over the values taken in the first pass.
  const std::map<std::string, Setter> with_value = {
      {"--preset", [](const std::string&) {}},
      {"--vocab-dir", [](const std::string&) {}},
      {"--arch", [&](const std::string& v) { r.arch = v; }},
      {"--name", [&](const std::string& v) { r.name = v; }},
      {"--n-embd", [&](const std::string& v) { r.n_embd = parse_u32("--n-embd", v); }},
      {"--n-layer", [&](const std::string& v) { r.n_layer = parse_u32("--n-layer", v); }},
      {"--n-head", [&](const std::string& v) { r.n_head = parse_u32("--n-head", v); }},
      {"--n-head-kv", [&](const std::string& v) { r.n_head_kv = parse_u32("--n-head-kv", v); }},
      {"--n-ff", [&](const std::string& v) { r.n_ff = parse_u32("--n-ff", v); }},
      {"--context-length", [&](const std::string& v) { r.context_length = parse_u32("--context-length", v); }},
      {"--experts", [&](const std::string& v) { r.expert_count = parse_u32("--experts", v); }},
      {"--experts-used", [&](const std::string& v) { r.expert_used_count = parse_u32("--experts-used", v); }},
      {"--type", [&](const std::string& v) { r.weight_type = parse_type(v); }},
      {"--seed", [&](const std::string& v) { r.seed = parse_u64("--seed", v); }},
      {"--vocab", [&](const std::string& v) { r.vocab = resolve_vocab(v, vocab_dir); }},
      {"--chat-template-from",
       [&](const std::string& v) {
         r.chat_template_from = resolve_vocab(v, vocab_dir);
         // A --chat-template-from given after --no-chat-template turns the template back on. The
         // reverse order clears the path, so the later option decides.
         r.drop_chat_template = false;
       }},
      {"--truncate",
       [&](const std::string& v) {
         if (v == "vocab") {
           r.truncation = Truncation::vocab;
         } else if (v == "data") {
           r.truncation = Truncation::data;
         } else {
           // Any value other than "vocab" or "data" must be a byte count. "middle" throws a number
           // error, and "0" parses but is rejected by validate.
           r.truncation = Truncation::bytes;
           r.truncate_bytes = parse_u64("--truncate", v);
         }
       }},
      {"--out", [&](const std::string& v) { r.output = v; }},
      {"-o", [&](const std::string& v) { r.output = v; }},
  };

  // Options without a value are tested first. Every other option consumes the next argument
  // through ++i, so a value such as "-o" is never read as an option itself.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--no-chat-template") {
      r.drop_chat_template = true;
      r.chat_template_from.clear();
      continue;
    }
    if (arg == "--natural-eos") {
      r.silence_eos = false;
      continue;
    }
    const auto it = with_value.find(arg);
    if (it == with_value.end()) throw RecipeError("unknown option '" + arg + "'");
    if (i + 1 >= args.size()) throw RecipeError(arg + ": missing value");
    it->second(args[++i]);
  }
  // Preset recipes pass through the same check, so a preset without --out still fails with "no
  // output file".
  validate(r);
  return r;
}

void validate(const ModelRecipe& r) {
  if (r.output.empty()) throw RecipeError("no output file (--out)");
  if (r.arch.empty()) throw RecipeError("empty architecture name");
  // Zero must be excluded first because the next two checks divide by n_head and n_head_kv. For
  // example, n_head 4 with n_head_kv 3 fails, and 4 with 2 passes.
  if (r.n_embd == 0 || r.n_layer == 0 || r.n_head == 0 || r.n_head_kv == 0 || r.n_ff == 0 || r.context_length == 0) {
    throw RecipeError("every dimension must be at least 1");
  }
  if (r.n_embd % r.n_head != 0) throw RecipeError("--n-embd must be a multiple of --n-head");
  if (r.n_head % r.n_head_kv != 0) throw RecipeError("--n-head must be a multiple of --n-head-kv");
  if (r.expert_count == 0 && r.expert_used_count != 0) throw RecipeError("--experts-used needs --experts");
  if (r.expert_count != 0 && (r.expert_used_count == 0 || r.expert_used_count > r.expert_count)) {
    throw RecipeError("--experts-used must be between 1 and --experts");
  }
  // Every matrix row is n_embd or n_ff values long; quantized types store
  // rows in whole blocks.
  const int64_t block = ggml_blck_size(r.weight_type);
  if (r.n_embd % block != 0 || r.n_ff % block != 0) {
    throw RecipeError(std::string("--n-embd and --n-ff must be multiples of ") + std::to_string(block) + " for " +
                      ggml_type_name(r.weight_type));
  }
  if (r.truncation == Truncation::bytes && r.truncate_bytes == 0) throw RecipeError("--truncate 0 leaves nothing");
}

std::string usage() {
  std::string presets_line;
  // Presets are joined with ", " in the table's sorted order, with no separator before the first
  // name.
  for (const auto& name : preset_names()) presets_line += (presets_line.empty() ? "" : ", ") + name;
  return "usage: quorvel-make-test-model [--preset NAME] [options] --out FILE\n"
         "Writes a GGUF model with deterministic random weights and a real tokenizer.\n"
         "\n"
         "  --preset NAME             start from a preset: " + presets_line + "\n"
         "  --arch NAME               general.architecture (default llama)\n"
         "  --name TEXT               general.name\n"
         "  --n-embd N --n-layer N --n-head N --n-head-kv N --n-ff N --context-length N\n"
         "  --experts N --experts-used N   Mixture-of-Experts layers (llama tensor layout)\n"
         "  --type f32|f16|q8_0       type of the weight matrices\n"
         "  --vocab NAME|FILE         tokenizer source: llama.cpp's ggml-vocab-NAME.gguf or a GGUF file\n"
         "  --vocab-dir DIR           where vocabularies given by name are found\n"
         "  --chat-template-from NAME|FILE   take tokenizer.chat_template from another GGUF\n"
         "  --no-chat-template        write no chat template\n"
         "  --seed N                  weight seed\n"
         "  --natural-eos             let the end-of-sequence token be sampled (by default it never is)\n"
         "  --truncate vocab|data|N   cut the file inside the token list, inside the tensor data, or after N bytes\n"
         "  --out FILE, -o FILE       output file\n";
}

}  // namespace quorvel::test_models
