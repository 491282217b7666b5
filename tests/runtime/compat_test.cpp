/*
 * Tests CompatCache, which remembers per engine name which model files opened and which
 * architectures failed, and stores that knowledge as JSON in a data folder. Each test copies or
 * writes GGUF files into a temporary directory. It then asks verdict, which answers only from what
 * is already known, or probe, which opens the file when nothing is known. It checks both the
 * returned Verdict and the JSON written to CACHE_NAME. New CompatCache objects on the same folder
 * play the part of later processes reading that file back. Failed architectures are keyed by a
 * trimmed, lowercased name, and probed files by path, size and whole-second write time.
 */
#include "runtime/compat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gguf.h"
#include "runtime/gguf_head.h"
#include "support/temp_dir.h"

namespace quorvel::runtime::compat {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A small vocabulary file from llama.cpp's own test data; llama.cpp opens it
// vocabulary-only.
const fs::path VOCAB = fs::path(QUORVEL_LLAMA_VOCAB_DIR) / "ggml-vocab-llama-spm.gguf";

// Expected hint whenever the file itself fails to open, as distinct from an unknown architecture.
// It is compared byte for byte with Verdict::hint, so the escaped multi-byte sequence must match
// exactly.
const std::string BAD_FILE_HINT = "This file didn't open. It may be incomplete or corrupt \xE2\x80\x94 try downloading it again.";

// Expected hint for an unsupported architecture; callers pass the lowercased name the cache keeps,
// e.g. "foo" for a header that says "Foo".
std::string arch_hint(const std::string& a) {
  return "This model's type (" + a + ") isn't supported by the engine in this build. A newer Quorvel should run it.";
}

// The vocabulary file with another architecture name in its header.
void write_with_arch(const fs::path& to, const char* arch) {
  // First field: metadata only, no tensor data allocated; the null second field asks for no ggml
  // context back.
  gguf_init_params params{true, nullptr};
  gguf_context* src = gguf_init_from_file(VOCAB.c_str(), params);
  // ASSERT_NE in a void helper returns only from this helper; the caller goes on, but the test is
  // already marked failed.
  ASSERT_NE(src, nullptr);
  gguf_context* dst = gguf_init_empty();
  // Copies every key/value of the source header; the next call then overwrites only the
  // architecture name.
  gguf_set_kv(dst, src);
  gguf_set_val_str(dst, "general.architecture", arch);
  // The final true writes metadata only, so the result is the vocabulary header with the new name
  // and no tensor data.
  ASSERT_TRUE(gguf_write_to_file(dst, to.c_str(), true));
  gguf_free(dst);
  gguf_free(src);
}

class CompatTest : public ::testing::Test {
 protected:
  // Tests write cache files into data_ by hand, so the folder must exist before any of them run.
  void SetUp() override { fs::create_directories(data_); }

  // Replaces any earlier copy, giving each test its own file whose contents and time it may
  // change.
  fs::path copy_vocab(const std::string& name) {
    fs::path p = dir_ / name;
    fs::copy_file(VOCAB, p, fs::copy_options::overwrite_existing);
    return p;
  }

  // Where the cache is expected to store its JSON.
  fs::path cache_file() const { return data_ / CACHE_NAME; }
  // Throws if the file is missing or not JSON, so call it only after some change has been stored.
  json stored() const { return json::parse(test::read_text(cache_file())); }

  // The stored key of a file: the JSON text of [path, size, seconds].
  static std::string key_text(const fs::path& p) {
    // Rebuilds the expected key: the write time is converted from file_clock to system time and
    // truncated to whole seconds since the epoch. The path is inserted unescaped, so this matches
    // only paths with no characters JSON would escape.
    auto since = std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch();
    return "[\"" + p.string() + "\", " + std::to_string(fs::file_size(p)) + ", " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count()) + "]";
  }

  // Member order matters: dir_ is built first, then data_ from it, then cache_, which is
  // constructed before SetUp creates the data folder.
  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
  CompatCache cache_{data_, "test-engine"};
};

// The first verdict is untested; probe opens the file and records "ok" under its key. ordered_json
// makes the key order engine, bad_arch, probed part of the expectation.
TEST_F(CompatTest, ProbeOpensAFileOnceAndKnowsItUntilItChanges) {
  const fs::path model = copy_vocab("model.gguf");
  const std::string arch = gguf_head::model_arch(model);
  ASSERT_EQ(arch, "llama");

  EXPECT_EQ(cache_.verdict(model, arch), (Verdict{"untested", "llama", "", ""}));
  EXPECT_EQ(cache_.probe(model, arch), (Verdict{"ok", "llama", "", ""}));
  EXPECT_EQ(stored(), (json{{"engine", "test-engine"}, {"bad_arch", json::object()}, {"probed", {{key_text(model), "ok"}}}}));

  // Another process reads the verdict from the stored cache.
  CompatCache later(data_, "test-engine");
  EXPECT_EQ(later.verdict(model, arch).status, "ok");

  // Same size and time: the file is not opened again, so garbage goes unseen.
  const auto written = fs::last_write_time(model);
  // Garbage of the same size, with the old write time restored, leaves size and time in the key
  // unchanged, so the stored "ok" is trusted without reopening.
  test::write_text(model, std::string(fs::file_size(model), 'x'));
  fs::last_write_time(model, written);
  EXPECT_EQ(later.probe(model, arch).status, "ok");

  // Replaced by a file of another size: untested, and the probe opens it.
  test::write_text(model, "GGUF-but-not-really");
  EXPECT_EQ(later.verdict(model, arch).status, "untested");
  const Verdict v = later.probe(model, arch);
  EXPECT_EQ(v.status, "unsupported");
  EXPECT_EQ(v.hint, BAD_FILE_HINT);
  // Two files checked: the test expects the old key's entry to stay stored next to the new one.
  EXPECT_EQ(later.summary().files_checked, 2u);
}

// A header naming "Foo" teaches the cache that the lowercased "foo" fails. Nothing is recorded for
// the file itself.
TEST_F(CompatTest, UnsupportedArchitectureIsLearnedForTheWholeFamily) {
  const fs::path foo = dir_ / "foo.gguf";
  write_with_arch(foo, "Foo");
  const std::string arch = gguf_head::model_arch(foo);
  ASSERT_EQ(arch, "Foo");

  const Verdict v = cache_.probe(foo, arch);
  EXPECT_EQ(v.status, "unsupported");
  EXPECT_EQ(v.arch, "foo");
  EXPECT_NE(v.reason.find("architecture"), std::string::npos) << v.reason;
  // The stored reason is expected to stay short, at most 200 bytes.
  EXPECT_LE(v.reason.size(), 200u);
  EXPECT_EQ(v.hint, arch_hint("foo"));
  EXPECT_EQ(stored()["bad_arch"], (json{{"foo", v.reason}}));
  EXPECT_TRUE(stored()["probed"].empty()) << "the architecture is learned, not the file";

  // Any file of the family, in any letter case, is known without opening it
  // (this one does not even exist).
  EXPECT_EQ(cache_.verdict(dir_ / "other.gguf", " FOO "), (Verdict{"unsupported", "foo", v.reason, arch_hint("foo")}));
  EXPECT_EQ(CompatCache(data_, "test-engine").verdict(dir_ / "other.gguf", "foo").status, "unsupported");

  // A model of that family loads after all: the failure is forgotten.
  cache_.remember_success("FOO");
  EXPECT_EQ(cache_.verdict(foo, arch).status, "untested");
  EXPECT_TRUE(stored()["bad_arch"].empty());
}

TEST_F(CompatTest, FileThatDoesNotOpenIsBadUntilItChanges) {
  const fs::path model = dir_ / "cut.gguf";
  // The first 4096 bytes of the vocabulary file: a real header cut short, so opening fails.
  test::write_text(model, test::read_text(VOCAB).substr(0, 4096));

  const Verdict v = cache_.probe(model, "llama");
  EXPECT_EQ(v.status, "unsupported");
  EXPECT_EQ(v.arch, "llama");
  EXPECT_FALSE(v.reason.empty());
  EXPECT_EQ(v.hint, BAD_FILE_HINT);
  EXPECT_TRUE(stored()["bad_arch"].empty()) << "a broken file says nothing about its architecture";

  // Read back from disk, the reason becomes the fixed text "this file failed to open" rather than
  // whatever probe returned.
  EXPECT_EQ(CompatCache(data_, "test-engine").verdict(model, "llama"),
            (Verdict{"unsupported", "llama", "this file failed to open", BAD_FILE_HINT}));

  // Copying the whole file changes its size, so the broken entry no longer applies.
  fs::copy_file(VOCAB, model, fs::copy_options::overwrite_existing);
  EXPECT_EQ(cache_.verdict(model, "llama").status, "untested");
  EXPECT_EQ(cache_.probe(model, "llama").status, "ok");
}

// Our generator's models: one that loads, one of an architecture llama.cpp
// does not know, one cut in its vocabulary and one cut in its weights
// (which a vocabulary-only open notices too).
TEST_F(CompatTest, ProbesGeneratedModels) {
  // Directory of generator output, fixed at build time.
  const fs::path dir = QUORVEL_TEST_MODELS_DIR;
  struct Case {
    const char* file;
    std::string status, hint;
    // Whether the summary should list the verdict's architecture afterwards.
    bool learns_arch;
  };
  const std::vector<Case> cases = {
      {"tiny-dense.gguf", "ok", "", false},
      {"unknown-arch.gguf", "unsupported", arch_hint("quorvelnet"), true},
      {"truncated.gguf", "unsupported", BAD_FILE_HINT, false},
      {"truncated-data.gguf", "unsupported", BAD_FILE_HINT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path model = dir / c.file;
    const Verdict v = cache_.probe(model, gguf_head::model_arch(model));
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.hint, c.hint);
    // The reason is empty exactly when the status is "ok".
    EXPECT_EQ(c.status == "ok", v.reason.empty()) << v.reason;
    EXPECT_EQ(cache_.summary().unsupported_architectures.count(v.arch), c.learns_arch ? 1u : 0u);
  }
  // Three of the four files are recorded; the unknown-architecture one teaches its architecture
  // instead.
  EXPECT_EQ(cache_.summary().files_checked, 3u) << "the unknown architecture is learned, not its file";
}

// Knowledge stored under "engine-a" is dropped by a cache for "engine-b". The test expects a blank
// reason to be replaced by a default text and "Bar" to be lowercased.
TEST_F(CompatTest, KnowledgeOfAnotherEngineVersionIsDiscarded) {
  CompatCache old_engine(data_, "engine-a");
  old_engine.remember_failure("foo", "too new");
  ASSERT_EQ(stored()["engine"], "engine-a");

  CompatCache new_engine(data_, "engine-b");
  EXPECT_EQ(new_engine.verdict(dir_ / "x.gguf", "foo").status, "untested");
  new_engine.remember_failure("Bar", "");
  EXPECT_EQ(stored(), (json{{"engine", "engine-b"},
                            {"bad_arch", {{"bar", "this engine doesn't support it"}}},
                            {"probed", json::object()}}));
  const Summary s = new_engine.summary();
  EXPECT_EQ(s.engine, "engine-b");
  EXPECT_EQ(s.unsupported_architectures, (std::map<std::string, std::string>{{"bar", "this engine doesn't support it"}}));
  EXPECT_EQ(s.files_checked, 0u);
}

// A fresh cache that records a failure before any lookup must still merge with what was stored.
// The expected bad_arch order is alphabetical, not insertion order.
TEST_F(CompatTest, LearningBeforeAnyListingKeepsWhatWasStored) {
  const fs::path model = copy_vocab("model.gguf");
  cache_.remember_failure("foo", "r1");
  ASSERT_EQ(cache_.probe(model, "llama").status, "ok");

  CompatCache later(data_, "test-engine");
  later.remember_failure("bar", "r2");
  EXPECT_EQ(stored()["bad_arch"], (json{{"bar", "r2"}, {"foo", "r1"}}));
  EXPECT_EQ(stored()["probed"].size(), 1u);
}

// Empty, blank and "unknown" names in any case or spacing are ignored. Since nothing changes, no
// cache file is written.
TEST_F(CompatTest, NamesThatSayNothingAreNotLearned) {
  for (const char* name : {"", "   ", "unknown", " Unknown "}) {
    cache_.remember_failure(name, "whatever");
  }
  cache_.remember_success("");
  EXPECT_TRUE(cache_.summary().unsupported_architectures.empty());
  EXPECT_FALSE(fs::exists(cache_file()));
}

// Clearing failures also empties probed. The exact text shows two-space indentation and no
// trailing newline.
TEST_F(CompatTest, ForgetFailuresStoresTheEmptyCache) {
  const fs::path model = copy_vocab("model.gguf");
  cache_.remember_failure("foo", "r");
  cache_.probe(model, "llama");

  CompatCache later(data_, "test-engine");
  later.forget_failures();
  EXPECT_EQ(test::read_text(cache_file()), "{\n  \"engine\": \"test-engine\",\n  \"bad_arch\": {},\n  \"probed\": {}\n}");
  EXPECT_EQ(later.verdict(model, "foo").status, "untested");
}

// Each case overwrites the cache file before a new cache reads it. Readable parts are kept, unless
// the engine field is missing, in which case nothing is kept. In the last case the good bad_arch
// entry survives the unparsable probed key, and probed is dropped.
TEST_F(CompatTest, BrokenCacheFilesMeanStartingWithWhatCouldBeRead) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t architectures;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"engine\": ", 0},
      {"not an object", "[1, 2]", 0},
      {"no engine", "{\"bad_arch\": {\"foo\": \"r\"}}", 0},
      {"a broken file key after a good failure",
       "{\"engine\": \"test-engine\", \"bad_arch\": {\"foo\": \"r\"}, \"probed\": {\"not a key\": \"ok\"}}", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_text(cache_file(), c.text);
    CompatCache cache(data_, "test-engine");
    EXPECT_EQ(cache.summary().unsupported_architectures.size(), c.architectures);
    EXPECT_EQ(cache.summary().files_checked, 0u);
  }

  // The next change replaces the broken file.
  test::write_text(cache_file(), "garbage");
  CompatCache cache(data_, "test-engine");
  cache.remember_failure("foo", "r");
  EXPECT_EQ(stored()["bad_arch"], (json{{"foo", "r"}}));
}

TEST_F(CompatTest, StoredFileEscapesNonAsciiAndReadsItBack) {
  // A file name built from non-ASCII UTF-8 bytes.
  const fs::path model = copy_vocab("mod\xC3\xA8le-\xE6\x97\xA5\xE6\x9C\xAC.gguf");
  ASSERT_EQ(cache_.probe(model, "llama").status, "ok");
  cache_.remember_failure("foo", "caf\xC3\xA9");

  const std::string text = test::read_text(cache_file());
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  // The key is itself JSON text stored as a JSON string, so its escape's backslash is doubled
  // again in the file.
  EXPECT_NE(text.find("\\\\u00e8"), std::string::npos) << "the key text escapes, and the file escapes the key again: " << text;
  EXPECT_NE(text.find("caf\\u00e9"), std::string::npos) << text;

  CompatCache later(data_, "test-engine");
  // Reading back restores the original bytes, so the rebuilt key matches the stored one.
  EXPECT_EQ(later.verdict(model, "llama").status, "ok");
  EXPECT_EQ(later.summary().unsupported_architectures.at("foo"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace quorvel::runtime::compat
