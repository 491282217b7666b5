/*
 * Writes a GGUF model whose weights are drawn from a seed, whose tokenizer keys are copied from a
 * vocabulary GGUF, and whose chat template may come from a second GGUF. write_model opens the
 * sources, fills an empty gguf context with metadata and tensor descriptions, and writes the
 * metadata. It then makes, quantizes and appends each tensor in plan order to a .partial file,
 * padding each to the file's alignment. The partial file may be cut short for truncation tests,
 * and only then is it renamed to the output; failures remove it.
 */
#include "model_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "weights.h"

namespace quorvel::test_models {
namespace {

// Deleters so each C handle is freed on every exit path, including the many throws below.
struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;
using GgmlPtr = std::unique_ptr<ggml_context, GgmlFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

constexpr const char* TOKENS_KEY = "tokenizer.ggml.tokens";
constexpr const char* TEMPLATE_KEY = "tokenizer.chat_template";

GgufPtr open_gguf(const std::filesystem::path& path) {
  gguf_init_params params{};
  // no_alloc reads the key-value pairs and tensor descriptions but not tensor data. A null context
  // becomes a ModelWriteError naming the file.
  params.no_alloc = true;
  params.ctx = nullptr;
  GgufPtr ctx(gguf_init_from_file(path.c_str(), params));
  if (!ctx) throw ModelWriteError("cannot read GGUF file " + path.string());
  return ctx;
}

// True also when text equals prefix exactly.
bool starts_with(const char* text, std::string_view prefix) { return std::string_view(text).starts_with(prefix); }

// Both the single template and its named variants (".tool_use", ".rag") and
// the list of names, so a template source's whole set travels together.
bool is_chat_template_key(const char* key) {
  // Any key beginning with TEMPLATE_KEY counts, so named variants such as ".tool_use" travel with
  // the main template.
  return starts_with(key, TEMPLATE_KEY) || std::string_view(key) == "tokenizer.chat_templates";
}

// Copies one pair, keeping its exact type: llama.cpp reads several tokenizer
// keys with a fixed type and refuses a file where they differ.
void copy_pair(gguf_context* dst, const gguf_context* src, int64_t id) {
  const char* key = gguf_get_key(src, id);
  switch (gguf_get_kv_type(src, id)) {
    case GGUF_TYPE_UINT8: gguf_set_val_u8(dst, key, gguf_get_val_u8(src, id)); break;
    case GGUF_TYPE_INT8: gguf_set_val_i8(dst, key, gguf_get_val_i8(src, id)); break;
    case GGUF_TYPE_UINT16: gguf_set_val_u16(dst, key, gguf_get_val_u16(src, id)); break;
    case GGUF_TYPE_INT16: gguf_set_val_i16(dst, key, gguf_get_val_i16(src, id)); break;
    case GGUF_TYPE_UINT32: gguf_set_val_u32(dst, key, gguf_get_val_u32(src, id)); break;
    case GGUF_TYPE_INT32: gguf_set_val_i32(dst, key, gguf_get_val_i32(src, id)); break;
    case GGUF_TYPE_FLOAT32: gguf_set_val_f32(dst, key, gguf_get_val_f32(src, id)); break;
    case GGUF_TYPE_UINT64: gguf_set_val_u64(dst, key, gguf_get_val_u64(src, id)); break;
    case GGUF_TYPE_INT64: gguf_set_val_i64(dst, key, gguf_get_val_i64(src, id)); break;
    case GGUF_TYPE_FLOAT64: gguf_set_val_f64(dst, key, gguf_get_val_f64(src, id)); break;
    case GGUF_TYPE_BOOL: gguf_set_val_bool(dst, key, gguf_get_val_bool(src, id)); break;
    case GGUF_TYPE_STRING: gguf_set_val_str(dst, key, gguf_get_val_str(src, id)); break;
    case GGUF_TYPE_ARRAY: {
      const gguf_type element = gguf_get_arr_type(src, id);
      const size_t n = gguf_get_arr_n(src, id);
      // String arrays are rebuilt from per-item pointers. Other element types are copied as raw
      // array data with their element type.
      if (element == GGUF_TYPE_STRING) {
        std::vector<const char*> items(n);
        for (size_t i = 0; i < n; ++i) items[i] = gguf_get_arr_str(src, id, i);
        gguf_set_arr_str(dst, key, items.data(), n);
      } else if (element == GGUF_TYPE_ARRAY) {
        throw ModelWriteError(std::string("nested arrays are not supported: ") + key);
      } else {
        gguf_set_arr_data(dst, key, element, gguf_get_arr_data(src, id), n);
      }
      break;
    }
    default: throw ModelWriteError(std::string("unsupported value type in key ") + key);
  }
}

// llama.cpp's file-type code for the dominant weight type (enum llama_ftype).
uint32_t file_type_code(ggml_type type) {
  switch (type) {
    // F32 gives 0 and F16 gives 1; every other weight type is written as 7.
    case GGML_TYPE_F32: return 0;
    case GGML_TYPE_F16: return 1;
    default: return 7;  // Q8_0
  }
}

void write_metadata(gguf_context* out, const ModelRecipe& r, const gguf_context* vocab, const gguf_context* templ,
                    uint32_t n_vocab) {
  // Architecture and dimensions come before the tokenizer, as llama.cpp's
  // converters write them, so a reader that stops in the token list has
  // already seen them.
  gguf_set_val_str(out, "general.architecture", r.arch.c_str());
  gguf_set_val_str(out, "general.name", r.name.c_str());
  gguf_set_val_u32(out, "general.file_type", file_type_code(r.weight_type));
  gguf_set_val_u32(out, "general.quantization_version", GGML_QNT_VERSION);

  // Architecture-scoped key names: arch "x" makes "x.vocab_size".
  const auto key = [&](const char* suffix) { return r.arch + "." + suffix; };
  // The vocabulary size comes from the token list, not from the recipe.
  gguf_set_val_u32(out, key("vocab_size").c_str(), n_vocab);
  gguf_set_val_u32(out, key("context_length").c_str(), r.context_length);
  gguf_set_val_u32(out, key("embedding_length").c_str(), r.n_embd);
  gguf_set_val_u32(out, key("block_count").c_str(), r.n_layer);
  gguf_set_val_u32(out, key("feed_forward_length").c_str(), r.n_ff);
  gguf_set_val_u32(out, key("attention.head_count").c_str(), r.n_head);
  gguf_set_val_u32(out, key("attention.head_count_kv").c_str(), r.n_head_kv);
  gguf_set_val_f32(out, key("attention.layer_norm_rms_epsilon").c_str(), r.rms_eps);
  // The per-head size, by integer division: n_embd 256 with 4 heads gives 64.
  gguf_set_val_u32(out, key("rope.dimension_count").c_str(), r.n_embd / r.n_head);
  gguf_set_val_f32(out, key("rope.freq_base").c_str(), r.rope_freq_base);
  // The expert keys appear only for a mixture-of-experts recipe.
  if (r.expert_count > 0) {
    gguf_set_val_u32(out, key("expert_count").c_str(), r.expert_count);
    gguf_set_val_u32(out, key("expert_used_count").c_str(), r.expert_used_count);
  }

  // The vocabulary's own template keys are kept only when no template file is given and dropping
  // is not asked. With a template file, only that file's template keys are copied. With
  // drop_chat_template, none are.
  const bool own_template = !r.drop_chat_template && templ == nullptr;
  for (int64_t i = 0; i < gguf_get_n_kv(vocab); ++i) {
    const char* k = gguf_get_key(vocab, i);
    // Only tokenizer.* keys come from the vocabulary file; its architecture and general keys are
    // left behind.
    if (!starts_with(k, "tokenizer.")) continue;
    if (is_chat_template_key(k) && !own_template) continue;
    copy_pair(out, vocab, i);
  }
  if (templ != nullptr) {
    for (int64_t i = 0; i < gguf_get_n_kv(templ); ++i) {
      if (is_chat_template_key(gguf_get_key(templ, i))) copy_pair(out, templ, i);
    }
  }
}

// One tensor to be written: its shape and type, and how its values are made.
struct TensorPlan {
  std::string name;
  ggml_type type;
  // Dimensions in ggml order: ne[0] is the length of one row, which is also the fan-in used for
  // scale.
  std::vector<int64_t> ne;
  bool ones;    // norm weights: 1, so activations keep their scale
  float scale;  // otherwise uniform in [-scale, scale]
  std::vector<int64_t> zero_rows = {};  // rows (along ne[1]) set to 0
};

// The tokens that end a turn, as the vocabulary names them.
std::vector<int64_t> end_of_turn_tokens(const gguf_context* vocab, int64_t n_vocab) {
  std::vector<int64_t> ids;
  // Each id counts only if stored as u32 and inside the vocabulary. Missing or out-of-range ids
  // are skipped, and the same token may appear twice.
  for (const char* key : {"tokenizer.ggml.eos_token_id", "tokenizer.ggml.eot_token_id", "tokenizer.ggml.eom_token_id"}) {
    const int64_t id = gguf_find_key(vocab, key);
    if (id < 0 || gguf_get_kv_type(vocab, id) != GGUF_TYPE_UINT32) continue;
    const int64_t token = gguf_get_val_u32(vocab, id);
    if (token < n_vocab) ids.push_back(token);
  }
  return ids;
}

std::vector<TensorPlan> plan_tensors(const ModelRecipe& r, int64_t n_vocab, std::vector<int64_t> silenced) {
  const int64_t n_embd = r.n_embd;
  const int64_t n_ff = r.n_ff;
  // Key and value width for grouped heads: the head size times n_head_kv. For example, 256 / 8 × 2
  // = 64.
  const int64_t n_embd_kv = n_embd / r.n_head * r.n_head_kv;
  const int64_t n_expert = r.expert_count;
  const ggml_type w = r.weight_type;

  // Projections get a variance of 1/fan_in, which keeps activations and
  // logits of order one through any number of layers: the text is random
  // but the logits are finite and spread, so sampling behaves as usual.
  const auto matrix = [&](std::string name, ggml_type type, std::vector<int64_t> ne) {
    // Uniform values on [−s, s] have variance s²/3, so s = sqrt(3 / fan_in) gives variance
    // 1/fan_in. ne[0] = 256 gives s ≈ 0.108.
    const float scale = std::sqrt(3.0f / static_cast<float>(ne[0]));
    return TensorPlan{std::move(name), type, std::move(ne), false, scale};
  };
  // Norm weights are always F32 ones of length n_embd.
  const auto norm = [&](std::string name) { return TensorPlan{std::move(name), GGML_TYPE_F32, {n_embd}, true, 0.0f}; };

  std::vector<TensorPlan> plan;
  // The embedding uses values in [−1, 1] with no fan-in scaling.
  plan.push_back(TensorPlan{"token_embd.weight", w, {n_embd, n_vocab}, false, 1.0f});
  for (uint32_t il = 0; il < r.n_layer; ++il) {
    const std::string blk = "blk." + std::to_string(il) + ".";
    plan.push_back(norm(blk + "attn_norm.weight"));
    plan.push_back(matrix(blk + "attn_q.weight", w, {n_embd, n_embd}));
    plan.push_back(matrix(blk + "attn_k.weight", w, {n_embd, n_embd_kv}));
    plan.push_back(matrix(blk + "attn_v.weight", w, {n_embd, n_embd_kv}));
    plan.push_back(matrix(blk + "attn_output.weight", w, {n_embd, n_embd}));
    plan.push_back(norm(blk + "ffn_norm.weight"));
    // A recipe with no experts gets dense feed-forward tensors. Otherwise expert tensors carry the
    // expert count as a third dimension.
    if (n_expert == 0) {
      plan.push_back(matrix(blk + "ffn_gate.weight", w, {n_embd, n_ff}));
      plan.push_back(matrix(blk + "ffn_down.weight", w, {n_ff, n_embd}));
      plan.push_back(matrix(blk + "ffn_up.weight", w, {n_embd, n_ff}));
    } else {
      // The router stays f32, as llama.cpp's quantizer leaves it.
      plan.push_back(matrix(blk + "ffn_gate_inp.weight", GGML_TYPE_F32, {n_embd, n_expert}));
      plan.push_back(matrix(blk + "ffn_gate_exps.weight", w, {n_embd, n_ff, n_expert}));
      plan.push_back(matrix(blk + "ffn_down_exps.weight", w, {n_ff, n_embd, n_expert}));
      plan.push_back(matrix(blk + "ffn_up_exps.weight", w, {n_embd, n_ff, n_expert}));
    }
  }
  plan.push_back(norm("output_norm.weight"));
  plan.push_back(matrix("output.weight", w, {n_embd, n_vocab}));
  // Only output.weight gets zeroed rows, one per token id, since its ne[1] is n_vocab. Each listed
  // token's logit is then always 0.
  plan.back().zero_rows = std::move(silenced);
  return plan;
}

int64_t element_count(const TensorPlan& t) {
  int64_t n = 1;
  for (int64_t d : t.ne) n *= d;
  return n;
}

// The bytes of one tensor in its stored type.
std::vector<uint8_t> tensor_bytes(const TensorPlan& t, uint64_t seed) {
  const int64_t n = element_count(t);
  std::vector<float> values =
      t.ones ? std::vector<float>(static_cast<size_t>(n), 1.0f) : random_weights(seed, t.name, static_cast<size_t>(n), t.scale);
  const int64_t n_per_row = t.ne[0];
  // Row r occupies values r·ne[0] to r·ne[0] + ne[0] − 1. Every id must be below the row count,
  // which end_of_turn_tokens checks against n_vocab.
  for (int64_t row : t.zero_rows) std::fill_n(values.begin() + row * n_per_row, n_per_row, 0.0f);
  const int64_t n_rows = n / n_per_row;
  // ggml_row_size gives the stored bytes of one row. For block-quantized types, ne[0] must be a
  // whole number of blocks.
  std::vector<uint8_t> bytes(ggml_row_size(t.type, n_per_row) * static_cast<size_t>(n_rows));
  // Converts or quantizes every row starting from row 0, without an importance matrix.
  ggml_quantize_chunk(t.type, values.data(), bytes.data(), 0, n_rows, n_per_row, nullptr);
  return bytes;
}

void write_all(FILE* f, const void* data, size_t n, const std::filesystem::path& path) {
  // Zero-length writes are skipped, and a short write throws.
  if (n != 0 && std::fwrite(data, 1, n, f) != n) throw ModelWriteError("cannot write " + path.string());
}

// The offset halfway through the token list's strings in the written
// metadata, which come after the list's key, value type, element type and count.
uint64_t middle_of_token_list(const std::vector<uint8_t>& meta, const gguf_context* vocab) {
  const std::string key = TOKENS_KEY;
  // Builds the key as GGUF stores it: a little-endian u64 length, then the bytes. The search
  // therefore matches the key's record and not stray text.
  std::string needle(8, '\0');
  const uint64_t key_len = key.size();
  std::memcpy(needle.data(), &key_len, 8);  // GGUF is little-endian, like every host we build on
  needle += key;
  const std::string_view haystack(reinterpret_cast<const char*>(meta.data()), meta.size());
  const size_t at = haystack.find(needle);
  if (at == std::string_view::npos) throw ModelWriteError("token list not found in the written metadata");

  const int64_t id = gguf_find_key(vocab, TOKENS_KEY);
  uint64_t list_bytes = 0;
  // Each stored string is 8 length bytes plus its characters. For example, 1000 tokens of 5
  // characters make 13000 bytes, and the cut lands 6500 bytes into them, possibly inside a string.
  for (size_t i = 0; i < gguf_get_arr_n(vocab, id); ++i) list_bytes += 8 + std::strlen(gguf_get_arr_str(vocab, id, i));
  const uint64_t list_start = at + needle.size() + 4 /* value type */ + 4 /* element type */ + 8 /* count */;
  return list_start + list_bytes / 2;
}

}  // namespace

WrittenModel write_model(const ModelRecipe& r) {
  GgufPtr vocab = open_gguf(r.vocab);
  const int64_t tokens_id = gguf_find_key(vocab.get(), TOKENS_KEY);
  // The vocabulary must carry its token list as an array of strings, or nothing is written.
  if (tokens_id < 0 || gguf_get_kv_type(vocab.get(), tokens_id) != GGUF_TYPE_ARRAY ||
      gguf_get_arr_type(vocab.get(), tokens_id) != GGUF_TYPE_STRING) {
    throw ModelWriteError(r.vocab.string() + " has no " + TOKENS_KEY);
  }
  const uint32_t n_vocab = static_cast<uint32_t>(gguf_get_arr_n(vocab.get(), tokens_id));

  GgufPtr templ;
  // A template file is opened only when not dropping and when a path is given. It must hold
  // tokenizer.chat_template itself; variant keys alone are rejected.
  if (!r.drop_chat_template && !r.chat_template_from.empty()) {
    templ = open_gguf(r.chat_template_from);
    if (gguf_find_key(templ.get(), TEMPLATE_KEY) < 0) {
      throw ModelWriteError(r.chat_template_from.string() + " carries no " + TEMPLATE_KEY);
    }
  }

  GgufPtr out(gguf_init_empty());
  write_metadata(out.get(), r, vocab.get(), templ.get(), n_vocab);

  // Tensor descriptions only: the data is made and written one tensor at a
  // time, so even the benchmark model needs memory for its largest tensor only.
  const std::vector<TensorPlan> plan =
      plan_tensors(r, n_vocab, r.silence_eos ? end_of_turn_tokens(vocab.get(), n_vocab) : std::vector<int64_t>{});
  ggml_init_params ctx_params{};
  // Room for one tensor header per plan entry plus one spare. no_alloc makes descriptions only,
  // with no data buffers.
  ctx_params.mem_size = ggml_tensor_overhead() * (plan.size() + 1);
  ctx_params.mem_buffer = nullptr;
  ctx_params.no_alloc = true;
  GgmlPtr tensors(ggml_init(ctx_params));
  if (!tensors) throw ModelWriteError("cannot create the tensor list");

  WrittenModel written;
  written.vocab_size = n_vocab;
  // Checked in the output, so it reflects the keep, replace or drop choice made in write_metadata.
  written.chat_template = gguf_find_key(out.get(), TEMPLATE_KEY) >= 0;
  for (const TensorPlan& t : plan) {
    ggml_tensor* tensor = ggml_new_tensor(tensors.get(), t.type, static_cast<int>(t.ne.size()), t.ne.data());
    ggml_set_name(tensor, t.name.c_str());
    // gguf_add_tensor assigns data offsets in this order, so the write loop must follow the same
    // plan order and padding.
    gguf_add_tensor(out.get(), tensor);
    written.parameters += static_cast<uint64_t>(element_count(t));
  }

  std::vector<uint8_t> meta(gguf_get_meta_size(out.get()));
  gguf_get_meta_data(out.get(), meta.data());

  // Writing to a .partial path means a failed run never leaves a file under the output's name.
  std::filesystem::path partial = r.output;
  partial += ".partial";
  try {
    FilePtr file(std::fopen(partial.c_str(), "wb"));
    if (!file) throw ModelWriteError("cannot create " + partial.string());
    write_all(file.get(), meta.data(), meta.size(), partial);
    const size_t alignment = gguf_get_alignment(out.get());
    const std::vector<uint8_t> padding(alignment, 0);
    for (const TensorPlan& t : plan) {
      const std::vector<uint8_t> bytes = tensor_bytes(t, r.seed);
      write_all(file.get(), bytes.data(), bytes.size(), partial);
      // Each tensor is followed by zeros up to the next alignment multiple: 100 bytes with
      // alignment 32 get 28 zeros.
      write_all(file.get(), padding.data(), GGML_PAD(bytes.size(), alignment) - bytes.size(), partial);
    }
    if (std::fflush(file.get()) != 0) throw ModelWriteError("cannot write " + partial.string());
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    throw;
  }

  std::error_code ec;
  // Measured after the file handle has closed at the end of the try block.
  const uint64_t full_size = std::filesystem::file_size(partial, ec);
  if (ec) throw ModelWriteError("cannot examine " + partial.string());
  uint64_t size = full_size;
  switch (r.truncation) {
    case Truncation::none: break;
    case Truncation::vocab: size = middle_of_token_list(meta, vocab.get()); break;
    // Keeps the metadata whole and half of the tensor data: 1000 bytes of metadata in a 5000-byte
    // file gives 3000.
    case Truncation::data: size = meta.size() + (full_size - meta.size()) / 2; break;
    case Truncation::bytes:
      // A length at or beyond the full size would cut nothing, so it is rejected after removing
      // the partial file.
      if (r.truncate_bytes >= full_size) {
        std::filesystem::remove(partial, ec);
        throw ModelWriteError("--truncate " + std::to_string(r.truncate_bytes) + " is not shorter than the model (" +
                              std::to_string(full_size) + " bytes)");
      }
      size = r.truncate_bytes;
      break;
  }
  // The resize happens only when the size changes. A failed resize skips the rename, and either
  // failure removes the partial file and throws.
  if (size != full_size) std::filesystem::resize_file(partial, size, ec);
  if (!ec) std::filesystem::rename(partial, r.output, ec);
  if (ec) {
    std::filesystem::remove(partial, ec);
    throw ModelWriteError("cannot write " + r.output.string());
  }
  // Records the final size, after any truncation.
  written.file_bytes = size;
  return written;
}

}  // namespace quorvel::test_models
