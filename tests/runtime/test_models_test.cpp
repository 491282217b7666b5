// The generated test models are what every model test stands on: they must
// be reproducible, carry the shape they promise, and load (or fail to load)
// in llama.cpp exactly as intended.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gguf.h"
#include "llama.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Both values come from build definitions: the directory of prebuilt models and the generator
// command.
const fs::path MODELS = QUORVEL_TEST_MODELS_DIR;
const std::string GENERATOR = QUORVEL_MAKE_TEST_MODEL;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the generator through the shell with all output discarded. It returns the exit code, or -1
// when the process did not exit normally.
int run_generator(const std::string& options) {
  const int status = std::system((GENERATOR + " " + options + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct GgufFree {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
using Gguf = std::unique_ptr<gguf_context, GgufFree>;

// no_alloc reads the header and tensor descriptions without loading tensor data. A null result
// means the header itself could not be read.
Gguf open_gguf(const fs::path& p) {
  gguf_init_params params{};
  params.no_alloc = true;
  return Gguf(gguf_init_from_file(p.c_str(), params));
}

// A missing key reads as 0, so dense models compare equal to expert counts of 0.
uint32_t u32(const gguf_context* c, const std::string& key) {
  const int64_t id = gguf_find_key(c, key.c_str());
  return id < 0 ? 0 : gguf_get_val_u32(c, id);
}

// llama.cpp reports load errors only through its log; keep the text of the
// last load to see why it failed.
std::string& llama_log_text() {
  // One buffer shared by the log callback and load(); every log line of the process is appended to
  // it.
  static std::string text;
  return text;
}

// The log hook is installed before llama_backend_init, so messages from every later load are
// captured. The backend is freed once, after all tests.
class LlamaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    llama_log_set([](ggml_log_level, const char* text, void*) { llama_log_text() += text; }, nullptr);
    llama_backend_init();
  }
  void TearDown() override { llama_backend_free(); }
};
// Registered at namespace scope so the environment exists before tests run; gtest takes ownership
// of the object.
const auto* const llama_env = ::testing::AddGlobalTestEnvironment(new LlamaEnvironment);

struct ModelFree {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
using Model = std::unique_ptr<llama_model, ModelFree>;

// The log is cleared first, so afterwards it holds only this load's messages.
Model load(const fs::path& p, bool vocab_only) {
  llama_log_text().clear();
  llama_model_params params = llama_model_default_params();
  params.vocab_only = vocab_only;
  return Model(llama_model_load_from_file(p.c_str(), params));
}

// Rerunning the generator with a preset must reproduce the prebuilt file byte for byte.
TEST(TestModels, SameRecipeGivesSameBytesAsTheBuild) {
  quorvel::test::TempDir dir;
  for (const std::string preset : {"tiny-dense", "tiny-moe"}) {
    SCOPED_TRACE(preset);
    const fs::path again = dir / (preset + ".gguf");
    ASSERT_EQ(run_generator("--preset " + preset + " --out " + again.string()), 0);
    EXPECT_TRUE(read_bytes(again) == read_bytes(MODELS / (preset + ".gguf")));
  }
  // A different seed must change the weights, or every "random" model is the same.
  const fs::path reseeded = dir / "reseeded.gguf";
  ASSERT_EQ(run_generator("--preset tiny-dense --seed 7 --out " + reseeded.string()), 0);
  EXPECT_FALSE(read_bytes(reseeded) == read_bytes(MODELS / "tiny-dense.gguf"));
}

// All three files share 2 blocks, a 2048 context, 32000 tokens and a template containing
// "<|assistant|>". Keys are prefixed by the architecture name, so the unknown architecture is read
// the same way.
TEST(TestModels, HeadersCarryTheirShape) {
  struct Case {
    const char* file;
    const char* arch;
    uint32_t experts;
    uint32_t experts_used;
    const char* expert_tensor;  // present exactly when the model has experts
  };
  const Case cases[] = {
      {"tiny-dense.gguf", "llama", 0, 0, nullptr},
      {"tiny-moe.gguf", "llama", 4, 2, "blk.1.ffn_down_exps.weight"},
      {"unknown-arch.gguf", "quorvelnet", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Gguf g = open_gguf(MODELS / c.file);
    ASSERT_TRUE(g);
    const int64_t arch = gguf_find_key(g.get(), "general.architecture");
    ASSERT_GE(arch, 0);
    EXPECT_STREQ(gguf_get_val_str(g.get(), arch), c.arch);
    const std::string prefix = std::string(c.arch) + ".";
    EXPECT_EQ(u32(g.get(), prefix + "block_count"), 2u);
    EXPECT_EQ(u32(g.get(), prefix + "context_length"), 2048u);
    EXPECT_EQ(u32(g.get(), prefix + "expert_count"), c.experts);
    EXPECT_EQ(u32(g.get(), prefix + "expert_used_count"), c.experts_used);

    const int64_t tokens = gguf_find_key(g.get(), "tokenizer.ggml.tokens");
    ASSERT_GE(tokens, 0);
    EXPECT_EQ(gguf_get_arr_n(g.get(), tokens), 32000u);
    const int64_t tmpl = gguf_find_key(g.get(), "tokenizer.chat_template");
    ASSERT_GE(tmpl, 0);
    EXPECT_NE(std::string(gguf_get_val_str(g.get(), tmpl)).find("<|assistant|>"), std::string::npos);

    if (c.expert_tensor != nullptr) {
      const int64_t t = gguf_find_tensor(g.get(), c.expert_tensor);
      ASSERT_GE(t, 0);
      // The third dimension of an expert tensor is the number of experts.
      EXPECT_EQ(gguf_get_tensor_ne(g.get(), t)[2], c.experts);
      // A model with experts must not also carry the dense feed-forward tensor, and a dense model
      // must carry no expert tensor.
      EXPECT_EQ(gguf_find_tensor(g.get(), "blk.0.ffn_down.weight"), -1);
    } else {
      EXPECT_EQ(gguf_find_tensor(g.get(), "blk.0.ffn_down_exps.weight"), -1);
    }
  }
}

// Both broken files must be strict, non-empty prefixes of tiny-dense.gguf, so they fail only
// because they are cut short.
TEST(TestModels, TruncatedFilesArePrefixesCutWhereTheySay) {
  const std::string whole = read_bytes(MODELS / "tiny-dense.gguf");
  for (const char* file : {"truncated.gguf", "truncated-data.gguf"}) {
    SCOPED_TRACE(file);
    const std::string cut = read_bytes(MODELS / file);
    ASSERT_GT(cut.size(), 0u);
    ASSERT_LT(cut.size(), whole.size());
    EXPECT_TRUE(whole.compare(0, cut.size(), cut) == 0);
  }
  // Cut in the token list: the header itself no longer reads.
  EXPECT_FALSE(open_gguf(MODELS / "truncated.gguf"));
  // Cut in the weights: the header reads in full, the data does not.
  const Gguf header = open_gguf(MODELS / "truncated-data.gguf");
  ASSERT_TRUE(header);
  // The header of the data-truncated file must still read in full.
  EXPECT_EQ(u32(header.get(), "llama.block_count"), 2u);
}

// Loads each working model, decodes the prompt and then seven more greedy single-token steps. Each
// step checks that every logit is finite and that the best is above 1.
TEST(TestModels, WorkingModelsLoadAndGenerateFiniteLogits) {
  for (const char* file : {"tiny-dense.gguf", "tiny-moe.gguf"}) {
    SCOPED_TRACE(file);
    const Model model = load(MODELS / file, false);
    ASSERT_TRUE(model) << llama_log_text();
    EXPECT_NE(llama_model_chat_template(model.get(), nullptr), nullptr);

    llama_context_params cparams = llama_context_default_params();
    cparams.n_ctx = 256;
    cparams.n_threads = 1;  // a tiny model gains nothing from threads; a busy machine only slows them
    cparams.n_threads_batch = 1;
    std::unique_ptr<llama_context, decltype(&llama_free)> ctx(llama_init_from_model(model.get(), cparams), llama_free);
    ASSERT_TRUE(ctx);

    const llama_vocab* vocab = llama_model_get_vocab(model.get());
    const int n_vocab = llama_vocab_n_tokens(vocab);
    ASSERT_EQ(n_vocab, 32000);
    const std::string prompt = "Hello there, how are you?";
    std::vector<llama_token> tokens(64);
    // add_special is true and parse_special is false; at most 64 tokens fit the buffer, and the
    // prompt must give more than one.
    const int n = llama_tokenize(vocab, prompt.c_str(), static_cast<int32_t>(prompt.size()), tokens.data(),
                                 static_cast<int32_t>(tokens.size()), true, false);
    ASSERT_GT(n, 1);
    tokens.resize(n);

    llama_batch batch = llama_batch_get_one(tokens.data(), n);
    llama_token next = 0;
    for (int step = 0; step < 8; ++step) {
      ASSERT_EQ(llama_decode(ctx.get(), batch), 0);
      // Index -1 selects the logits of the batch's last token.
      const float* logits = llama_get_logits_ith(ctx.get(), -1);
      int best = 0;
      for (int i = 0; i < n_vocab; ++i) {
        ASSERT_TRUE(std::isfinite(logits[i])) << "token " << i << " at step " << step;
        // The strict comparison keeps the lowest token id among equal logits.
        if (logits[i] > logits[best]) best = i;
      }
      // End of sequence sits at 0, far below the best: answers run to max_tokens.
      EXPECT_EQ(logits[llama_vocab_eos(vocab)], 0.0f);
      EXPECT_GT(logits[best], 1.0f);
      next = best;
      // The batch points at next, which lives outside the loop and so stays valid for the
      // following decode.
      batch = llama_batch_get_one(&next, 1);
    }
  }
}

// Each broken file must fail both as a full load and as a vocabulary-only load, and the log must
// contain the expected reason.
TEST(TestModels, BrokenModelsFailToLoadForTheirReason) {
  struct Case {
    const char* file;
    const char* log_names;  // what llama.cpp's log must say about the failure
  };
  const Case cases[] = {
      {"unknown-arch.gguf", "unknown model architecture: 'quorvelnet'"},
      {"truncated.gguf", "failed to load model"},
      {"truncated-data.gguf", "corrupted or incomplete"},
  };
  for (const Case& c : cases) {
    for (const bool vocab_only : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (vocab_only ? " (vocabulary only)" : ""));
      EXPECT_FALSE(load(MODELS / c.file, vocab_only));
      EXPECT_NE(llama_log_text().find(c.log_names), std::string::npos) << llama_log_text();
    }
  }
}

// Every refused recipe must exit with code 2 and leave no output file; the last recipe names no
// output at all.
TEST(TestModels, GeneratorRefusesImpossibleRecipes) {
  quorvel::test::TempDir dir;
  const std::string out = " --out " + (dir / "m.gguf").string();
  const std::string refused[] = {
      "--n-embd 65" + out,                         // not divisible by the heads
      "--n-head 4 --n-head-kv 3" + out,            // heads not grouped evenly
      "--type q8_0 --n-embd 48 --n-head 4" + out,  // rows not whole Q8_0 blocks
      "--experts 2 --experts-used 3" + out,
      "--experts-used 1" + out,
      "--preset no-such-preset" + out,
      "--type q4_k" + out,
      "--no-such-option 1" + out,
      "--preset tiny-dense",  // no output
  };
  for (const std::string& options : refused) {
    SCOPED_TRACE(options);
    EXPECT_EQ(run_generator(options), 2);
  }
  EXPECT_FALSE(fs::exists(dir / "m.gguf"));
}

}  // namespace
