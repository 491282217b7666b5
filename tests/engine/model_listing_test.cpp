// The models listing over a folder of generated models.
#include "engine/model_listing.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::ordered_json;

// Builds a models folder holding four generated models at depths zero to three, one of them under
// a folder name with a space, beside files and a folder that must not be listed.
class ModelListing : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    add_model("tiny-dense", "tiny-dense.gguf");
    add_model("tiny-moe", "b/tiny-moe.gguf");
    add_model("unknown-arch", "b/deep/er/unknown.gguf");
    add_model("truncated", "a dir/truncated.gguf");
    // Not models: other extensions and a folder that merely ends in ".gguf".
    quorvel::test::write_text(models_ / "notes.txt", "x");
    // The extension must be the last one: "tiny-moe.gguf.part" beside a real "tiny-moe.gguf" is
    // left out.
    quorvel::test::write_text(models_ / "b" / "tiny-moe.gguf.part", "x");
    fs::create_directories(models_ / "folder.gguf");
  }
};

// Just the names, in listing order, so a whole order can be compared at once.
std::vector<std::string> names(const std::vector<ModelInfo>& list) {
  std::vector<std::string> out;
  for (const ModelInfo& m : list) out.push_back(m.name);
  return out;
}

TEST_F(ModelListing, EveryGgufAtAnyDepthSortedByPathWithSlashNames) {
  // Sorted by relative path, "a dir/..." comes before "b/...", and "b/deep/..." before
  // "b/tiny-moe" because 'd' sorts before 't'.
  const std::vector<ModelInfo> list = list_models(models_, {}, *cache_);
  EXPECT_EQ(names(list), (std::vector<std::string>{"a dir/truncated.gguf", "b/deep/er/unknown.gguf",
                                                   "b/tiny-moe.gguf", "tiny-dense.gguf"}));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].path, (models_ / "b" / "deep" / "er" / "unknown.gguf").string());
  EXPECT_EQ(list[1].arch, "quorvelnet");
  EXPECT_EQ(list[2].arch, "llama");
  EXPECT_EQ(list[0].arch, "llama") << "a cut file still names its architecture";
  for (const ModelInfo& m : list) {
    EXPECT_EQ(m.compat, "untested") << m.name << ": nothing is learned yet";
    EXPECT_EQ(m.compat_hint, "");
    EXPECT_FALSE(m.loaded);
  }

  // The JSON form keeps this key order, and a generated tiny model rounds to 0.0 gigabytes.
  EXPECT_EQ(to_json(list[3]).dump(), json({{"name", "tiny-dense.gguf"},
                                           {"path", (models_ / "tiny-dense.gguf").string()},
                                           {"size_gb", 0.0},
                                           {"arch", "llama"},
                                           {"loaded", false},
                                           {"compat", "untested"},
                                           {"compat_hint", ""}})
                                         .dump());
}

TEST_F(ModelListing, VerdictsComeFromWhatTheCacheLearned) {
  // A failure learned for an architecture marks every file of that architecture unsupported
  // without probing it, and its hint names the architecture.
  cache_->remember_failure("quorvelnet", "unknown model architecture: 'quorvelnet'");
  cache_->probe(models_ / "tiny-dense.gguf", "llama");
  // Probing the cut file records it as unsupported, while tiny-moe, also llama, stays untested: a
  // probe judges one file, not its architecture.
  cache_->probe(models_ / "a dir" / "truncated.gguf", "llama");

  const std::vector<ModelInfo> list = list_models(models_, {}, *cache_);
  ASSERT_EQ(list.size(), 4u);
  struct Expect {
    std::string name, compat;
  };
  const std::vector<Expect> expected = {{"a dir/truncated.gguf", "unsupported"},
                                        {"b/deep/er/unknown.gguf", "unsupported"},
                                        {"b/tiny-moe.gguf", "untested"},
                                        {"tiny-dense.gguf", "ok"}};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, expected[i].name);
    EXPECT_EQ(list[i].compat, expected[i].compat) << list[i].name;
    // The listing carries the hint the cache gives for that path and architecture rather than
    // making its own.
    EXPECT_EQ(list[i].compat_hint, cache_->verdict(list[i].path, list[i].arch).hint) << list[i].name;
  }
  EXPECT_NE(list[1].compat_hint.find("quorvelnet"), std::string::npos) << list[1].compat_hint;
}

TEST_F(ModelListing, LoadedMeansExactlyThatName) {
  // "b/tiny-moe" lacks the extension, so only an exact name match marks a model loaded.
  const std::vector<ModelInfo> list = list_models(models_, {"tiny-dense.gguf", "b/tiny-moe"}, *cache_);
  for (const ModelInfo& m : list) EXPECT_EQ(m.loaded, m.name == "tiny-dense.gguf") << m.name;
}

TEST_F(ModelListing, SizeInGigabytesToTwoDecimals) {
  const fs::path big = models_ / "big.gguf";
  quorvel::test::write_text(big, "");
  // 1.2345 times 1073741824 bytes is 1.2345 GiB; resize_file extends the empty file without
  // writing data, and size_gb rounds it to 1.23.
  fs::resize_file(big, static_cast<std::uintmax_t>(1.2345 * 1073741824.0));  // sparse
  const std::vector<ModelInfo> list = list_models(models_, {}, *cache_);
  ASSERT_EQ(list.size(), 5u);
  // "big.gguf" lands fourth because '/' sorts before 'i', putting every "b/..." path ahead of it;
  // with no readable header its architecture is "unknown".
  EXPECT_EQ(list[3].name, "big.gguf");
  EXPECT_DOUBLE_EQ(list[3].size_gb, 1.23);
  EXPECT_EQ(list[3].arch, "unknown");
  EXPECT_EQ(list[3].compat, "untested");
}

TEST_F(ModelListing, MissingFolderGivesNothing) {
  // A missing folder is not an error: the listing is simply empty.
  EXPECT_TRUE(list_models(models_ / "nowhere", {}, *cache_).empty());
  EXPECT_TRUE(list_models(models_ / "tiny-dense.gguf", {}, *cache_).empty()) << "a file is not a folder";
}

}  // namespace
}  // namespace quorvel::engine::test
