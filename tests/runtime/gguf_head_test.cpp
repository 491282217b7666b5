/*
 * Tests model_arch and model_shape, which read a GGUF file's header for its architecture name,
 * block count and expert count without loading the model. HeaderWriter assembles headers byte by
 * byte in little-endian order, so a case can hold exact values, odd value types and precise
 * damage. GgufHeadTest writes each case to a fresh path because answers are cached per path. The
 * cases cover well-formed and damaged headers, the per-path cache, generated models, and agreement
 * with ggml's own parser on llama.cpp vocabulary files.
 */
#include "runtime/gguf_head.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gguf.h"
#include "support/temp_dir.h"

namespace quorvel::runtime::gguf_head {
namespace {

namespace fs = std::filesystem;

// GGUF value type codes, as the format numbers them.
enum : std::uint32_t { U8 = 0, I8, U16, I16, U32, I32, F32, BOOL, STR, ARR, U64, I64, F64 };

// Builds header bytes by hand, so a test can write exactly the damage it needs.
class HeaderWriter {
 public:
  // Writes the fixed 24-byte prefix: 4 bytes of magic, a 4-byte version and two 8-byte counts.
  // Later tests strip exactly 24 bytes to get bare key/value entries, so magic must stay 4 bytes
  // long.
  explicit HeaderWriter(std::uint64_t kv_count, const std::string& magic = "GGUF") {
    bytes_ += magic;
    u32(3);  // format version
    u64(0);  // tensor count
    u64(kv_count);
  }

  HeaderWriter& u8(std::uint8_t v) { return le(v, 1); }
  HeaderWriter& u16(std::uint16_t v) { return le(v, 2); }
  HeaderWriter& u32(std::uint32_t v) { return le(v, 4); }
  HeaderWriter& u64(std::uint64_t v) { return le(v, 8); }
  HeaderWriter& raw(const std::string& s) {
    bytes_ += s;
    return *this;
  }
  // A GGUF string: a u64 byte length, then the bytes, with no terminator.
  HeaderWriter& str(const std::string& s) { return u64(s.size()).raw(s); }
  // Writes only the name and the type code; the caller must append a value of that type.
  HeaderWriter& key(const std::string& k, std::uint32_t type) { return str(k).u32(type); }

  HeaderWriter& kv_str(const std::string& k, const std::string& v) { return key(k, STR).str(v); }
  // An integer of the given type, written in that type's width.
  HeaderWriter& kv_int(const std::string& k, std::uint32_t type, std::int64_t v) {
    key(k, type);
    // U8/I8 take 1 byte, U16/I16 2, U32/I32 4, and every other code 8, so this suits only integer
    // types.
    const std::uint64_t width = (type == U8 || type == I8) ? 1 : (type == U16 || type == I16) ? 2 : (type == U32 || type == I32) ? 4 : 8;
    // Negative values keep two's-complement bits: -3 as I16 writes bytes FD FF.
    return le(static_cast<std::uint64_t>(v), width);
  }
  HeaderWriter& kv_str_array(const std::string& k, const std::vector<std::string>& items) {
    // An array value: element type STR, a u64 count, then each string.
    key(k, ARR).u32(STR).u64(items.size());
    for (const auto& s : items) str(s);
    return *this;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  // Least significant byte first, width bytes in all.
  HeaderWriter& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::string bytes_;
};

class GgufHeadTest : public ::testing::Test {
 protected:
  // Each file gets a name of its own: answers are cached by path.
  fs::path write(const std::string& bytes) {
    fs::path p = dir_ / ("model-" + std::to_string(next_++) + ".gguf");
    test::write_text(p, bytes);
    return p;
  }

  test::TempDir dir_;
  int next_ = 0;
};

// Strings "tok0", "tok1", and so on, used to make a header long enough to cut.
std::vector<std::string> vocabulary(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("tok" + std::to_string(i));
  return v;
}

struct HeaderCase {
  const char* what;
  std::string bytes;
  std::string arch;  // model_arch
  // A ModelShape built as {architecture, blocks, experts}; a default one means nothing was read.
  ModelShape shape;  // model_shape
};

// Layer and expert counts are matched by key suffix, whatever the prefix. Without an architecture
// the shape's name is empty, while model_arch answers "unknown".
TEST_F(GgufHeadTest, ReadsArchitectureLayersAndExpertsFromHeaders) {
  // A u8 expert count is ignored while wider integers are taken, and expert_used_count is not an
  // expert count. The later of two block counts wins. Declaring one entry but writing two leaves
  // the second unread. The nested case holds two inner arrays, three u32s and one string.
  // Undecodable name bytes are replaced by the three bytes the case expects.
  const std::vector<HeaderCase> cases = {
      {"other magic", HeaderWriter(1, "GGML").kv_str("general.architecture", "llama").bytes(), "unknown", {}},
      {"architecture stored as a number",
       HeaderWriter(1).kv_int("general.architecture", U32, 7).bytes(), "unknown", {}},
      {"mixture of experts",
       HeaderWriter(4)
           .kv_str("general.architecture", "qwen3moe")
           .kv_int("qwen3moe.block_count", U32, 48)
           .kv_int("qwen3moe.expert_count", U32, 128)
           .kv_int("qwen3moe.expert_used_count", U32, 8)
           .bytes(),
       "qwen3moe", {"qwen3moe", 48, 128}},
      {"dense", HeaderWriter(2).kv_str("general.architecture", "llama").kv_int("llama.block_count", U32, 32).bytes(),
       "llama", {"llama", 32, 0}},
      {"expert count as u8 is not taken", HeaderWriter(1).kv_int("x.expert_count", U8, 8).bytes(), "unknown", {"", 0, 0}},
      {"expert count as i16", HeaderWriter(1).kv_int("x.expert_count", I16, 8).bytes(), "unknown", {"", 0, 8}},
      {"expert count as i32", HeaderWriter(1).kv_int("x.expert_count", I32, 64).bytes(), "unknown", {"", 0, 64}},
      {"expert count as u64", HeaderWriter(1).kv_int("x.expert_count", U64, 256).bytes(), "unknown", {"", 0, 256}},
      {"signed values keep their sign", HeaderWriter(1).kv_int("x.block_count", I16, -3).bytes(), "unknown", {"", -3, 0}},
      {"last matching key wins",
       HeaderWriter(3).kv_int("a.block_count", U32, 10).kv_int("b.block_count", U64, 20).kv_str("general.architecture", "b").bytes(),
       "b", {"b", 20, 0}},
      {"values of every type are stepped over",
       HeaderWriter(9)
           .kv_int("general.u8", U8, 1)
           .kv_int("general.u16", U16, 1)
           .key("general.f32", F32).u32(0)
           .key("general.flag", BOOL).u8(1)
           .key("general.f64", F64).u64(0)
           .kv_str_array("tokenizer.ggml.tokens", vocabulary(1000))
           .key("tokenizer.nested", ARR).u32(ARR).u64(2)
               .u32(U32).u64(3).u32(1).u32(2).u32(3)
               .u32(STR).u64(1).str("x")
           .key("tokenizer.ggml.scores", ARR).u32(F32).u64(4).u32(0).u32(0).u32(0).u32(0)
           .kv_str("general.architecture", "gemma")
           .bytes(),
       "gemma", {"gemma", 0, 0}},
      {"reading stops at the end of the key/value block",
       HeaderWriter(1).kv_str("general.architecture", "phi").kv_int("phi.block_count", U32, 9).bytes(),
       "phi", {"phi", 0, 0}},
      {"undecodable bytes in the name are replaced",
       HeaderWriter(1).kv_str("general.architecture", "ab\xff" "c").bytes(), "ab\xEF\xBF\xBD" "c",
       {"ab\xEF\xBF\xBD" "c", 0, 0}},
      {"empty file", "", "unknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path p = write(c.bytes);
    EXPECT_EQ(model_arch(p), c.arch);
    EXPECT_EQ(model_shape(p), c.shape);
  }
}

// Both a missing path and a directory give "unknown" and a default shape.
TEST_F(GgufHeadTest, MissingFileOrFolderIsUnknown) {
  EXPECT_EQ(model_arch(dir_ / "absent.gguf"), "unknown");
  EXPECT_EQ(model_shape(dir_ / "absent.gguf"), ModelShape{});
  EXPECT_EQ(model_arch(dir_.path()), "unknown");
  EXPECT_EQ(model_shape(dir_.path()), ModelShape{});
}

// A damaged or hostile header ends the walk: what came before the fault is
// kept, nothing after it is read, and no count is trusted for an allocation
// or a loop.
TEST_F(GgufHeadTest, DamagedHeadersKeepWhatCameBeforeTheFault) {
  // A header declaring kv_count entries, of which the first two (architecture and 16 blocks) are
  // valid; each case appends its damage after them.
  auto start = [](std::uint64_t kv_count) {
    return HeaderWriter(kv_count).kv_str("general.architecture", "llama").kv_int("llama.block_count", U32, 16);
  };
  // A bare expert-count entry of 8. If reading went on past the fault it would be found, so the
  // expected 0 experts shows the walk stopped there.
  const std::string tail = HeaderWriter(0).kv_int("llama.expert_count", U32, 8).bytes().substr(24);

  std::string nested = start(4).key("deep", ARR).bytes();
  // Each step adds an array element type with a count of 1, so the arrays are declared 100000 deep
  // before tail.
  for (int i = 0; i < 100000; ++i) nested += HeaderWriter(0).u32(ARR).u64(1).bytes().substr(24);

  // The damage: 5000 strings cut at 20000 bytes; a count of 2^62 strings with one present; 2^62
  // u64 values, whose byte size overflows 64 bits; a string length of all ones; a 2^40-byte key;
  // and a key/value count of all ones with only two entries present.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cut in the vocabulary",
       start(4).kv_str_array("tokenizer.ggml.tokens", vocabulary(5000)).bytes().substr(0, 20000)},
      {"string count beyond the file", start(4).key("tokens", ARR).u32(STR).u64(1ULL << 62).str("a").bytes() + tail},
      {"fixed-width count that overflows", start(4).key("scores", ARR).u32(U64).u64(1ULL << 62).bytes() + tail},
      {"string length beyond the file", start(4).key("name", STR).u64(~0ULL).bytes() + tail},
      {"key length beyond the file", start(4).u64(1ULL << 40).raw("x").bytes() + tail},
      {"huge key/value count", start(~0ULL).bytes()},
      {"arrays nested without end", nested + tail},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    const fs::path p = write(bytes);
    EXPECT_EQ(model_arch(p), "llama");
    EXPECT_EQ(model_shape(p), (ModelShape{"llama", 16, 0}));
  }

  // The architecture after the cut is never reached.
  const std::string cut = HeaderWriter(2).kv_str_array("tokenizer.ggml.tokens", vocabulary(5000)).kv_str("general.architecture", "llama").bytes();
  // Half the file ends inside the 5000 tokens, before the architecture entry, so nothing useful is
  // read.
  const fs::path p = write(cut.substr(0, cut.size() / 2));
  EXPECT_EQ(model_arch(p), "unknown");
  EXPECT_EQ(model_shape(p), ModelShape{});
}

// Once a path is answered, later rewrites and even deletion leave the answer unchanged.
TEST_F(GgufHeadTest, AnswersAreKeptForThePathWhateverHappensToTheFile) {
  const fs::path p = write(HeaderWriter(2).kv_str("general.architecture", "qwen2").kv_int("qwen2.block_count", U32, 24).bytes());
  EXPECT_EQ(model_arch(p), "qwen2");
  EXPECT_EQ(model_shape(p), (ModelShape{"qwen2", 24, 0}));

  test::write_text(p, HeaderWriter(1).kv_str("general.architecture", "llama").bytes());
  EXPECT_EQ(model_arch(p), "qwen2");
  fs::remove(p);
  EXPECT_EQ(model_arch(p), "qwen2");
  EXPECT_EQ(model_shape(p), (ModelShape{"qwen2", 24, 0}));

  // An unknown answer is kept too.
  const fs::path later = dir_ / "later.gguf";
  // A missing file caches "unknown", which a file written there later does not replace.
  EXPECT_EQ(model_arch(later), "unknown");
  test::write_text(later, HeaderWriter(1).kv_str("general.architecture", "llama").bytes());
  EXPECT_EQ(model_arch(later), "unknown");
}

// Whole model files from our generator, tensor descriptions after the header
// included, and the same files cut short.
TEST(GgufHeadGeneratedModels, ReadsTheShapeOfWholeAndCutModels) {
  // The cut files still give the full shape, so the keys read lie before their cuts.
  const fs::path dir = QUORVEL_TEST_MODELS_DIR;
  const std::vector<std::pair<const char*, ModelShape>> cases = {
      {"tiny-dense.gguf", {"llama", 2, 0}},
      {"tiny-moe.gguf", {"llama", 2, 4}},
      {"unknown-arch.gguf", {"quorvelnet", 2, 0}},
      {"truncated.gguf", {"llama", 2, 0}},
      {"truncated-data.gguf", {"llama", 2, 0}},
  };
  for (const auto& [file, shape] : cases) {
    SCOPED_TRACE(file);
    EXPECT_EQ(model_arch(dir / file), shape.arch);
    EXPECT_EQ(model_shape(dir / file), shape);
  }
  // Four experts count as a mixture of experts; zero does not.
  EXPECT_TRUE(model_shape(dir / "tiny-moe.gguf").is_moe());
  EXPECT_FALSE(model_shape(dir / "tiny-dense.gguf").is_moe());
}

// Real files written by llama.cpp's own tools: our reader agrees with
// ggml's GGUF parser on every one of them.
TEST(GgufHeadRealFiles, AgreesWithGgmlOnLlamaCppVocabularyFiles) {
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(QUORVEL_LLAMA_VOCAB_DIR)) {
    if (entry.path().extension() != ".gguf") continue;
    SCOPED_TRACE(entry.path().filename().string());
    // Metadata only; ggml's parser gives the expected answer, with "unknown" when the key is
    // absent.
    gguf_init_params params{true, nullptr};
    gguf_context* ctx = gguf_init_from_file(entry.path().c_str(), params);
    ASSERT_NE(ctx, nullptr);
    const int64_t id = gguf_find_key(ctx, "general.architecture");
    const std::string expected = id >= 0 ? gguf_get_val_str(ctx, id) : "unknown";
    gguf_free(ctx);
    EXPECT_EQ(model_arch(entry.path()), expected);
    EXPECT_EQ(model_shape(entry.path()).arch, expected);
    ++checked;
  }
  // At least one file must be checked, so an empty or wrong directory cannot pass unnoticed.
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace quorvel::runtime::gguf_head
