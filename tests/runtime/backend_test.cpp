/*
 * Drives the inference backends against small test model files and checks streaming shape, stop
 * strings, prompt-prefix reuse, settings, load failures, expert-tensor placement, embedded chat
 * templates and construction by name. Most tests run a CompatBackend through generate_stream with
 * a Recorder. The Recorder's callback logs every piece and done call and can ask for a stop, and
 * expect_well_formed then checks the stream contract. Greedy requests with temperature 0 after
 * clear_cache make runs repeatable, so one run's output can serve as the expected text for
 * another. Two helpers hook llama.cpp's log to see where tensors are placed and rewrite a GGUF
 * header to embed chosen chat templates.
 */
#include "runtime/backend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gguf.h"
#include "llama.h"
#include "runtime/compat_backend.h"
#include "runtime/native_module.h"
#include "support/temp_dir.h"

namespace quorvel::runtime {
namespace {

namespace fs = std::filesystem;

// QUORVEL_TEST_MODELS_DIR must be defined by the build; for example "tiny-dense" becomes that
// folder plus "/tiny-dense.gguf".
std::string model_path(const std::string& name) { return std::string(QUORVEL_TEST_MODELS_DIR) + "/" + name + ".gguf"; }

// Every call a stream makes, in order; `stop_after` pieces are accepted
// before the receiver asks to stop (0: never).
struct Recorder {
  std::vector<std::string> pieces;
  // expect_well_formed requires this to be exactly 1 after a finished stream.
  int done_calls = 0;
  // Set when any piece arrives once a done call has been seen.
  bool piece_after_done = false;
  std::size_t stop_after = 0;

  // The lambda captures this, so the Recorder must outlive every use of the callback. A piece
  // returns true once stop_after pieces are stored: with stop_after 3 the third piece asks to
  // stop. The done call always returns false.
  StreamCallback callback() {
    return [this](std::string_view piece, bool done) {
      if (done) {
        ++done_calls;
        EXPECT_TRUE(piece.empty());
        return false;
      }
      if (done_calls > 0) piece_after_done = true;
      pieces.emplace_back(piece);
      return stop_after > 0 && pieces.size() >= stop_after;
    };
  }

  std::string text() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }
};

// Checks only the shape of each sequence: the lead byte gives a length of one to four, and every
// following byte must be a continuation. It does not reject overlong or surrogate forms; it only
// catches a piece that ends or starts mid-character.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte classes are below 0x80 for one byte, 110xxxxx for two, 1110xxxx for three and
    // 11110xxx for four. Any other byte, including a continuation byte, gives 0 and fails the
    // check.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The contract every stream keeps: non-empty whole-character pieces, then
// exactly one done call, nothing after it.
void expect_well_formed(const Recorder& r) {
  EXPECT_EQ(r.done_calls, 1);
  EXPECT_FALSE(r.piece_after_done);
  for (const std::string& p : r.pieces) {
    EXPECT_FALSE(p.empty());
    // Each piece is checked on its own, so a character split across two pieces fails even when the
    // joined text would be valid.
    EXPECT_TRUE(valid_utf8(p)) << "piece splits a character";
  }
}

// Temperature 0 makes sampling greedy, so the same prompt from an empty cache yields the same
// tokens. greedy(0) is used further down for a run limited only by the context.
GenerateRequest greedy(int max_tokens) {
  GenerateRequest r;
  r.temperature = 0.0;
  r.max_tokens = max_tokens;
  return r;
}

const std::string PROMPT = "The quick brown fox jumps over the lazy dog.";

// Each test gets a fresh backend with one thread, a 1024-token context and tiny-dense loaded; a
// failed load aborts the test and reports last_error.
class LoadedModel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend.load_model(model_path("tiny-dense"))) << backend.last_error(); }

  // A greedy run from an empty context, so that runs compare exactly.
  Recorder fresh_run(const GenerateRequest& params, const std::string& prompt = PROMPT) {
    // Dropping the evaluated tokens makes the prompt evaluate in full, so no earlier run's state
    // can shift the result.
    backend.clear_cache();
    Recorder r;
    backend.generate_stream(prompt, params, r.callback());
    return r;
  }

  CompatBackend backend{1, 1024};
};

TEST_F(LoadedModel, StreamsUpToMaxTokensAndEndsWithOneDoneCall) {
  Recorder longer = fresh_run(greedy(24));
  expect_well_formed(longer);
  EXPECT_GE(longer.pieces.size(), 2u);
  EXPECT_LE(longer.pieces.size(), 24u);

  Recorder shorter = fresh_run(greedy(6));
  expect_well_formed(shorter);
  EXPECT_LE(shorter.pieces.size(), 6u);
  // The shorter greedy run must be a prefix of the longer one, which holds only because both
  // started from a cleared cache.
  EXPECT_EQ(longer.text().substr(0, shorter.text().size()), shorter.text());

  // The sampled runs vary in text and skip clear_cache, so they check only the contract and the
  // 64-piece cap.
  GenerateRequest sampled;
  sampled.temperature = 1.5;
  sampled.top_k = 0;
  sampled.top_p = 1.0;
  sampled.max_tokens = 64;
  for (int run = 0; run < 8; ++run) {
    Recorder r;
    backend.generate_stream(PROMPT, sampled, r.callback());
    expect_well_formed(r);
    EXPECT_LE(r.pieces.size(), 64u);
  }
}

// generate must return exactly the concatenation of the streamed pieces; the cache is cleared
// again so both runs start from the same empty state.
TEST_F(LoadedModel, GenerateJoinsTheStreamedPieces) {
  Recorder streamed = fresh_run(greedy(16));
  backend.clear_cache();
  EXPECT_EQ(backend.generate(PROMPT, greedy(16)), streamed.text());
}

// A stop request from the callback must end the stream right after that piece and still be
// followed by a single done call.
TEST_F(LoadedModel, CallbackStopEndsGenerationAfterThatPiece) {
  for (std::size_t stop_after : {1u, 3u}) {
    Recorder r;
    r.stop_after = stop_after;
    backend.generate_stream(PROMPT, greedy(32), r.callback());
    expect_well_formed(r);
    EXPECT_EQ(r.pieces.size(), stop_after);
  }
}

// Stop strings are cut from a first, unstopped run of the same greedy
// generation, so each case knows exactly what must be delivered.
TEST_F(LoadedModel, StopStringsEndTheAnswerBeforeThem) {
  Recorder plain = fresh_run(greedy(32));
  const std::vector<std::string>& p = plain.pieces;
  const std::string full = plain.text();
  // At least four pieces are needed because the cases use p[0], p[1], p[2] and the last piece.
  ASSERT_GE(p.size(), 4u);

  auto ascii = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  // Two neighbouring pieces of at least two ASCII characters each: a stop
  // string made of the end of one and the start of the next spans tokens.
  std::size_t i = 0;
  while (i + 1 < p.size() && !(p[i].size() >= 2 && p[i + 1].size() >= 2 && ascii(p[i]) && ascii(p[i + 1]))) ++i;
  ASSERT_LT(i + 1, p.size()) << "no two ASCII pieces to split a stop string over: " << full;
  // split is the last two characters of piece i followed by the first two of piece i+1: pieces "
  // brown" and " fox" would give "wn f". inner is split's second character, so one stop completes
  // inside the other's span.
  const std::string split = p[i].substr(p[i].size() - 2) + p[i + 1].substr(0, 2);
  const std::string inner = split.substr(1, 1);

  struct Case {
    const char* what;
    std::vector<std::string> stop;
    std::string expected;
    bool hit;  // the backend reports that a stop string ended it
  };
  // Each expected text ends just before the earliest occurrence of any stop string in the
  // unstopped output. Empty stop strings are ignored and report no hit. In the
  // begun-but-never-completed case the text held back as a possible stop start must still be
  // delivered when generation ends.
  const std::vector<Case> cases = {
      {"split over two tokens", {split}, full.substr(0, full.find(split)), true},
      {"earliest of several", {p[2], split, p[1]}, full.substr(0, std::min(full.find(p[1]), full.find(split))), true},
      {"at the very start", {p[0]}, "", true},
      {"on the last allowed token", {p.back()}, full.substr(0, full.find(p.back())), true},
      {"only empty texts", {"", ""}, full, false},
      {"begun but never completed", {p.back() + "\x01"}, full, false},
      // The shorter one completes while the longer is still a start: the
      // cut is where the whole text would be cut.
      {"a shorter one inside a longer one's start", {split, inner},
       full.substr(0, std::min(full.find(split), full.find(inner))), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GenerateRequest params = greedy(32);
    params.stop = c.stop;
    Recorder r = fresh_run(params);
    expect_well_formed(r);
    EXPECT_EQ(r.text(), c.expected);
    // last_hit_stop reports whether the previous run ended on a stop string.
    EXPECT_EQ(backend.last_hit_stop(), c.hit);
  }
}

// Both prompts share a long system prefix, so the second run should evaluate only tokens after the
// part already in the cache.
TEST_F(LoadedModel, PromptThatBeginsWithTheEvaluatedTokensEvaluatesOnlyTheRest) {
  const std::string system = "You are a careful assistant. Answer in one short sentence, and never more than that.";
  const std::string first = system + " Question: where do foxes live?";
  const std::string second = system + " Question: what do foxes eat?";

  backend.clear_cache();
  backend.generate_stream(first, greedy(4), [](std::string_view, bool) { return false; });
  // From a cleared cache every prompt token is evaluated.
  EXPECT_EQ(backend.last_prompt().evaluated, backend.last_prompt().tokens);

  Recorder reused;
  backend.generate_stream(second, greedy(12), reused.callback());
  const auto stats = backend.last_prompt();
  // Fewer than half of the tokens may be evaluated, but at least one must be.
  EXPECT_LT(stats.evaluated, stats.tokens / 2) << "the shared system text was evaluated again";
  EXPECT_GE(stats.evaluated, 1u);

  backend.generate_stream(second, greedy(12), [](std::string_view, bool) { return false; });
  EXPECT_EQ(backend.last_prompt().evaluated, 1u) << "an identical prompt re-evaluates only its last token";

  // Reusing the prefix must not change the answer.
  Recorder from_scratch = fresh_run(greedy(12), second);
  // A cleared cache evaluates the whole prompt again, giving the reference answer for the reused
  // run.
  EXPECT_EQ(backend.last_prompt().evaluated, backend.last_prompt().tokens);
  EXPECT_EQ(reused.text(), from_scratch.text());
}

// After unload, max_context is 0 and no template prompt is produced. generate_stream throws
// BackendError with this exact text before any callback runs, so done_calls stays 0.
TEST_F(LoadedModel, UnloadLeavesNoModel) {
  // This is the length the model file declares, not the 1024 tokens the fixture configured.
  EXPECT_EQ(backend.max_context(), 2048);  // the file's llama.context_length
  backend.unload();
  EXPECT_EQ(backend.max_context(), 0);
  EXPECT_FALSE(backend.chat_template_prompt("", {{"user", "Hi"}}).has_value());
  Recorder r;
  try {
    backend.generate_stream(PROMPT, greedy(4), r.callback());
    FAIL() << "generated without a model";
  } catch (const BackendError& e) {
    EXPECT_STREQ(e.what(), "compat backend: no model loaded");
  }
  EXPECT_EQ(r.done_calls, 0);
  backend.clear_cache();  // harmless without a model
}

// The threads of this process, by their ids.
std::set<pid_t> threads_now() {
  std::set<pid_t> ids;
  // Each entry in /proc/self/task is named by a thread id, so this works on Linux only.
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(std::stoi(entry.path().filename()));
  return ids;
}

// llama.cpp starts worker threads for each thread that asks it to evaluate,
// and starting them costs more than a token. Each request arrives on a
// thread of its own: answers asked from new threads must find the workers
// started already.
TEST(CompatBackendThreads, AnswersAskedFromNewThreadsStartNoNewWorkers) {
  CompatBackend backend{2, 1024};
  ASSERT_TRUE(backend.load_model(model_path("tiny-dense"))) << backend.last_error();
  // seen starts with every thread that exists after the load, so only threads started by an answer
  // count.
  std::set<pid_t> seen = threads_now();
  std::vector<std::size_t> started;  // threads that appeared during each answer, its asker aside
  for (int answer = 0; answer < 3; ++answer) {
    pid_t asker = 0;
    std::set<pid_t> during;
    // Each answer runs on a thread of its own, and that thread's id is excluded from the count of
    // new threads.
    std::thread([&] {
      asker = gettid();
      backend.generate_stream(PROMPT, greedy(2), [&](std::string_view, bool done) {
        // The snapshot is taken inside the done call, while the asking thread still runs.
        if (done) during = threads_now();
        return false;
      });
    }).join();
    std::size_t fresh = 0;
    for (pid_t id : during) fresh += id != asker && !seen.count(id);
    started.push_back(fresh);
    seen.insert(during.begin(), during.end());
  }
  // The first answer may start workers; only the second and third must start none.
  EXPECT_EQ(started[1], 0u) << "the second answer started " << started[1] << " thread(s)";
  EXPECT_EQ(started[2], 0u) << "the third answer started " << started[2] << " thread(s)";
}

// The long prompt repeats five words 60 times. It fits 1024 tokens, still runs after
// set_context(256) because the loaded model keeps its size, and after a reload it is refused with
// BackendError before any callback.
TEST(CompatBackendSettings, ContextSizeAppliesAtTheNextLoad) {
  CompatBackend backend(1, 1024);
  std::string long_prompt;
  for (int i = 0; i < 60; ++i) long_prompt += "one two three four five ";
  ASSERT_TRUE(backend.load_model(model_path("tiny-dense")));
  Recorder fits;
  backend.generate_stream(long_prompt, greedy(2), fits.callback());
  expect_well_formed(fits);

  backend.set_context(256);
  Recorder still;
  backend.generate_stream(long_prompt, greedy(2), still.callback());
  EXPECT_EQ(still.done_calls, 1) << "the new size took effect before a reload";

  ASSERT_TRUE(backend.load_model(model_path("tiny-dense")));
  Recorder refused;
  EXPECT_THROW(backend.generate_stream(long_prompt, greedy(2), refused.callback()), BackendError);
  EXPECT_EQ(refused.done_calls, 0);

  // An answer that reaches the end of the context stops there.
  Recorder until_full;
  // greedy(0) stops at the end of the 256-token context, so at most 256 pieces arrive.
  backend.generate_stream(PROMPT, greedy(0), until_full.callback());
  expect_well_formed(until_full);
  EXPECT_LE(until_full.pieces.size(), 256u);
}

// Zero and negative context sizes and thread counts leave the recorded values unchanged.
// gpu_layers accepts -1, and a negative n_cpu_moe is stored as 0.
TEST(CompatBackendSettings, OnlyUsableValuesReplaceTheRecordedOnes) {
  CompatBackend b(3, 4096);
  b.set_context(0);
  b.set_context(-5);
  b.set_threads(0);
  b.set_threads(-2);
  EXPECT_EQ(b.context_size(), 4096);
  EXPECT_EQ(b.threads(), 3);
  b.set_context(2048);
  b.set_threads(6);
  EXPECT_EQ(b.context_size(), 2048);
  EXPECT_EQ(b.threads(), 6);

  EXPECT_EQ(b.gpu_layers(), 0);
  b.set_gpu_layers(-1);
  EXPECT_EQ(b.gpu_layers(), -1);

  b.set_moe_placement(true, -4);
  EXPECT_TRUE(b.cpu_moe());
  EXPECT_EQ(b.n_cpu_moe(), 0);
  b.set_moe_placement(false, 3);
  EXPECT_FALSE(b.cpu_moe());
  EXPECT_EQ(b.n_cpu_moe(), 3);
}

// Every failed load prints a line to standard output starting with one of two prefixes and sets
// last_error to one of two messages. Unknown architectures get a message naming the engine;
// truncated, damaged or missing files get the generic sentence.
TEST(CompatBackendLoad, FailuresGiveOneOfTheTwoSentences) {
  const std::string generic =
      "The model couldn't be loaded. The file may be incomplete or corrupt — try re-downloading — or the context size "
      "may be set too high for this model.";
  struct Case {
    const char* file;
    bool unsupported;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {"unknown-arch", true, "[Quorvel] compat load failed — unsupported architecture. Details: "},
      {"truncated", false, "[Quorvel] compat load failed (n_ctx=1024): "},
      {"truncated-data", false, "[Quorvel] compat load failed (n_ctx=1024): "},
      {"no-such-file", false, "[Quorvel] compat load failed (n_ctx=1024): "},
  };
  CompatBackend backend(1, 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // tiny-dense is loaded before each case, so the checks below show that a failed load also
    // drops the model loaded before it.
    ASSERT_TRUE(backend.load_model(model_path("tiny-dense")));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.load_model(model_path(c.file)));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
    if (c.unsupported) {
      EXPECT_NE(printed.find("quorvelnet"), std::string::npos) << printed;
      const std::string& e = backend.last_error();
      EXPECT_EQ(e.rfind("This model's type isn't supported by the current engine (engine: llama.cpp ", 0), 0u) << e;
      EXPECT_NE(e.find("). It's either newer than the installed engine, or it's a non-text model"), std::string::npos);
      EXPECT_TRUE(e.ends_with("a future Quorvel build with an updated engine should run it.")) << e;
    } else {
      EXPECT_EQ(backend.last_error(), generic);
    }
    // The model loaded before is gone as well.
    EXPECT_EQ(backend.max_context(), 0);
    EXPECT_THROW(backend.generate(PROMPT, greedy(2)), BackendError);
  }
  // A later successful load resets last_error to empty.
  ASSERT_TRUE(backend.load_model(model_path("tiny-dense")));
  EXPECT_EQ(backend.last_error(), "");
}

// llama.cpp reports each tensor it places by an override in its debug log;
// this listens to that log for the duration of one load.
class OverrideLog {
 public:
  // Saves the current log handler and installs on_log with this object as its data; the destructor
  // restores the saved handler. Each instance must therefore be scoped around a single load.
  OverrideLog() {
    llama_log_get(&previous_, &previous_data_);
    llama_log_set(&OverrideLog::on_log, this);
  }
  ~OverrideLog() { llama_log_set(previous_, previous_data_); }

  // Returns a sorted copy so the comparison does not depend on the order in which tensors were
  // loaded.
  std::vector<std::string> tensors() const {
    std::vector<std::string> out(tensors_);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Keeps only lines that begin with "tensor " and contain the marker, storing the text after that
  // prefix up to the next space. Every line, kept or not, is passed on to the saved handler so
  // other logging goes on.
  static void on_log(ggml_log_level level, const char* text, void* data) {
    auto* self = static_cast<OverrideLog*>(data);
    std::string_view line(text ? text : "");
    constexpr std::string_view marker = "buffer type overridden";
    if (line.rfind("tensor ", 0) == 0 && line.find(marker) != std::string_view::npos) {
      line.remove_prefix(7);
      self->tensors_.emplace_back(line.substr(0, line.find(' ')));
    }
    if (self->previous_) self->previous_(level, text, self->previous_data_);
  }

  ggml_log_callback previous_ = nullptr;
  void* previous_data_ = nullptr;
  std::vector<std::string> tensors_;
};

// The model has two expert layers, as the count of 9 giving layers 0 and 1 shows. With cpu_moe
// set, every layer's expert tensors go to the CPU whatever the count. Otherwise n_cpu_moe N places
// the first N layers, capped at the layer count.
TEST(CompatBackendLoad, MoePlacementKeepsTheChosenExpertTensorsOnTheCpu) {
  // For each layer this lists its down, gate and up expert weight names, sorted to match
  // tensors().
  auto experts_of = [](std::vector<int> layers) {
    std::vector<std::string> out;
    for (int l : layers) {
      for (const char* kind : {"down", "gate", "up"}) {
        out.push_back("blk." + std::to_string(l) + ".ffn_" + kind + "_exps.weight");
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    bool cpu_moe;
    int n_cpu_moe;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {false, 0, {}},
      {true, 5, experts_of({0, 1})},  // the flag wins over the count
      {false, 1, experts_of({0})},
      {false, 9, experts_of({0, 1})},
  };
  CompatBackend backend(1, 512);
  ASSERT_TRUE(backend.supports_moe_placement());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cpu_moe " << c.cpu_moe << ", n_cpu_moe " << c.n_cpu_moe);
    backend.set_moe_placement(c.cpu_moe, c.n_cpu_moe);
    OverrideLog log;
    ASSERT_TRUE(backend.load_model(model_path("tiny-moe"))) << backend.last_error();
    EXPECT_EQ(log.tensors(), c.expected);
    // Every placement must still produce a well-formed stream.
    Recorder r;
    backend.generate_stream(PROMPT, greedy(4), r.callback());
    expect_well_formed(r);
  }
}

// A copy of tiny-dense whose embedded chat template is `source`: the new
// header, then the original tensor data unchanged (offsets are relative to
// the data section).
std::string with_template(const test::TempDir& dir, const std::string& source) {
  const std::string original = model_path("tiny-dense");
  // A no_alloc value of true makes gguf read only the metadata, not the tensor data.
  gguf_init_params params{true, nullptr};
  gguf_context* gguf = gguf_init_from_file(original.c_str(), params);
  EXPECT_NE(gguf, nullptr);
  // The data offset is read before the header changes so that the original tensor bytes can be
  // found in the source file.
  const std::size_t data_offset = gguf_get_data_offset(gguf);
  gguf_set_val_str(gguf, "tokenizer.chat_template", source.c_str());
  // The counter gives each written copy its own file name within the run.
  static int serial = 0;
  const std::string out = (dir / ("templated-" + std::to_string(++serial) + ".gguf")).string();
  // With only_meta true only the new header is written; the tensor bytes are then appended
  // unchanged from the original file.
  EXPECT_TRUE(gguf_write_to_file(gguf, out.c_str(), true));
  gguf_free(gguf);
  std::string bytes = test::read_text(original);
  std::ofstream(out, std::ios::binary | std::ios::app).write(bytes.data() + data_offset,
                                                           static_cast<std::streamsize>(bytes.size() - data_offset));
  return out;
}

// The prompt comes from tiny-dense's own template: it ends with an open assistant turn and must
// not contain "<s>".
TEST(CompatBackendTemplate, RendersTheModelsOwnTemplate) {
  CompatBackend backend(1, 512);
  ASSERT_TRUE(backend.load_model(model_path("tiny-dense")));
  std::optional<std::string> prompt =
      backend.chat_template_prompt("Be brief.", {{"user", "Hi there"}, {"assistant", "Hello"}, {"user", "What now?"}});
  ASSERT_TRUE(prompt.has_value());
  EXPECT_TRUE(prompt->ends_with("<|user|>\nWhat now?<|end|>\n<|assistant|>\n")) << *prompt;
  EXPECT_NE(prompt->find("<|assistant|>\nHello<|end|>\n"), std::string::npos) << *prompt;
  EXPECT_EQ(prompt->find("<s>"), std::string::npos) << "BOS is llama.cpp's to add";
}

// The echo template prints every role and content, both special tokens and the generation marker.
// Its expected strings show that a system message comes first only when system text is given,
// bos_token is empty, eos_token is "</s>", and add_generation_prompt is true. A rendering that
// drops the content, cuts into the probe, raises or renders nothing is refused with nullopt.
TEST(CompatBackendTemplate, RenderVariablesAndRefusals) {
  test::TempDir dir;
  const std::string echo =
      "{% for m in messages %}[{{ m.role }}]{{ m.content }}{% endfor %}<{{ bos_token }}|{{ eos_token }}>"
      "{% if add_generation_prompt %}[assistant]{% endif %}";
  struct Case {
    const char* what;
    std::string source;
    std::string system;
    std::vector<Message> messages;
    std::optional<std::string> expected;
  };
  // With two leading spaces, [:32] keeps the full 30-character probe, while [:31] keeps only 29 of
  // its characters and is refused.
  const std::vector<Case> cases = {
      {"system first when given", echo, "Be kind.", {{"user", "Hi"}}, "[system]Be kind.[user]Hi<|</s>>[assistant]"},
      {"no system message without system text", echo, "", {{"user", "Hi"}, {"assistant", "Yo"}},
       "[user]Hi[assistant]Yo<|</s>>[assistant]"},
      {"drops the messages' text", "{% for m in messages %}[{{ m.role }}]{% endfor %}", "", {{"user", "Tell me"}},
       std::nullopt},
      // The probe is the stripped message's first 30 characters, "Long question whose words run ".
      {"keeps the probe", "{% for m in messages %}{{ m.content[:32] }}|{% endfor %}", "",
       {{"user", "  Long question whose words run past the probe  "}}, "  Long question whose words run |"},
      {"cuts into the probe", "{% for m in messages %}{{ m.content[:31] }}|{% endfor %}", "",
       {{"user", "  Long question whose words run past the probe  "}}, std::nullopt},
      {"raises", "{{ raise_exception('unsupported roles') }}", "", {{"user", "Hi"}}, std::nullopt},
      {"renders nothing", "{% if false %}x{% endif %}", "", {{"user", "Hi"}}, std::nullopt},
      {"no user message to probe", "{% for m in messages %}<{{ m.role }}>{% endfor %}", "", {{"assistant", "Yo"}},
       "<assistant>"},
      {"empty template", "", "", {{"user", "Hi"}}, std::nullopt},
  };
  CompatBackend backend(1, 512);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(backend.load_model(with_template(dir, c.source))) << backend.last_error();
    testing::internal::CaptureStdout();
    std::optional<std::string> prompt = backend.chat_template_prompt(c.system, c.messages);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(prompt, c.expected);
    // Only the raising template must print the fallback notice.
    if (std::string(c.what) == "raises") {
      EXPECT_EQ(printed.rfind("[Quorvel] embedded chat template unavailable (", 0), 0u) << printed;
      EXPECT_NE(printed.find("); using built-in."), std::string::npos) << printed;
    }
  }
}

// Names are matched without regard to case, as the lowercased 'gpu' in the error shows. "Compat"
// builds a CompatBackend with the given threads and context, while "native" and the empty name
// need a module and are refused without one.
TEST(MakeBackend, BuildsByNameOrRefuses) {
  auto compat = make_backend("Compat", nullptr, 3, 1024);
  EXPECT_EQ(compat->name(), "compat");
  auto* llama = dynamic_cast<CompatBackend*>(compat.get());
  ASSERT_NE(llama, nullptr);
  EXPECT_EQ(llama->threads(), 3);
  EXPECT_EQ(llama->context_size(), 1024);
  // This build ships no GPU library, and says so.
  EXPECT_EQ(llama->compute_backend(), "llama.cpp (CPU)");
  EXPECT_EQ(llama->compute_status().state, "cpu_build");

  struct Case {
    const char* name;
    const char* error;
  };
  const std::vector<Case> refused = {
      {"gpu", "unknown backend 'gpu' — use 'native' or 'compat'"},
      {"GPU", "unknown backend 'gpu' — use 'native' or 'compat'"},
      {"native", "native backend requires the compiled engine module"},
      {"", "native backend requires the compiled engine module"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      make_backend(c.name, nullptr);
      FAIL() << "built a backend";
    } catch (const BackendError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// With no file, the error names the library file. When a non-library file of that name is placed
// in the sibling build folder, the error names that folder, and make_backend still refuses to
// build a native backend without a module.
TEST(NativeModuleLookup, AbsentModuleGivesTheReasonAndNoNativeBackend) {
  test::TempDir dir;
  fs::create_directories(dir / "program");
  NativeModuleLookup lookup = find_native_module(dir / "program");
  EXPECT_EQ(lookup.module, nullptr);
  EXPECT_NE(lookup.error.find("libquorvel_inference.so"), std::string::npos) << lookup.error;

  // A file of that name that is no library is reported, not loaded.
  fs::create_directories(dir / "build");
  test::write_text(dir / "build" / "libquorvel_inference.so", "not a library");
  lookup = find_native_module(dir / "program");
  EXPECT_EQ(lookup.module, nullptr);
  EXPECT_NE(lookup.error.find((dir / "build").string()), std::string::npos) << lookup.error;

  EXPECT_THROW(make_backend("native", lookup.module), BackendError);
}

// A backend that only streams fixed pieces shows the base behaviours.
class FixedBackend : public Backend {
 public:
  bool load_model(const std::string&) override { return true; }
  // Only load_model and generate_stream are overridden, so every other member shows Backend's
  // defaults. A stop from the callback ends the loop early, but the done call always follows.
  void generate_stream(const std::string&, const GenerateRequest&, const StreamCallback& on_token) override {
    for (const char* p : {"Hel", "lo", "!"}) {
      if (on_token(p, false)) break;
    }
    on_token("", true);
  }
};

// generate joins "Hel", "lo" and "!" into "Hello!". The defaults are "base" for name and compute
// backend, zero RAM and context, no MoE placement, no template prompt, and an "unknown" status
// labelled llama.cpp with no detail and no GPUs.
TEST(BackendBase, GenerateJoinsPiecesAndOptionalOperationsAreNeutral) {
  FixedBackend b;
  EXPECT_EQ(b.name(), "base");
  EXPECT_EQ(b.generate("x", GenerateRequest{}), "Hello!");
  EXPECT_EQ(b.compute_backend(), "base");
  EXPECT_EQ(b.ram_used_mb(), 0.0);
  EXPECT_EQ(b.max_context(), 0);
  EXPECT_FALSE(b.supports_moe_placement());
  EXPECT_FALSE(b.chat_template_prompt("s", {{"user", "u"}}).has_value());
  ComputeStatus status = b.compute_status();
  EXPECT_EQ(status.state, "unknown");
  EXPECT_EQ(status.label, "llama.cpp");
  EXPECT_FALSE(status.detail.has_value());
  EXPECT_TRUE(status.gpu.empty());
}

}  // namespace
}  // namespace quorvel::runtime
