#pragma once
// A data folder and a models folder of generated test models for one test,
// and the engine options that run on them: one thread (the tiny models are
// fastest that way on a busy machine), a compatibility cache of the test's
// own, and the CPU edition unless a test says otherwise.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "engine/engine_options.h"
#include "engine/models_dir.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "runtime/compat.h"
#include "support/temp_dir.h"

namespace quorvel::engine::test {

namespace fs = std::filesystem;

// A generated model file by its name without extension ("tiny-dense", ...).
inline fs::path test_model(const std::string& name) { return fs::path(QUORVEL_TEST_MODELS_DIR) / (name + ".gguf"); }

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env("QUORVEL_HOME", (home_ / "data").string());
    // Stored keys are sealed with a key of the test's own.
    platform::set_env("XDG_CONFIG_HOME", (home_ / "config").string());
    store::load();
    fs::create_directories(models_);
    set_models_dir(models_);
    cache_ = std::make_unique<runtime::compat::CompatCache>(home_ / "data", "test-engine");
    options_.backend = "compat";
    options_.edition = "cpu";
    options_.threads = runtime::hardware::ThreadCounts{1, 1, 1};
    options_.compat = cache_.get();
  }

  void TearDown() override {
    platform::unset_env("QUORVEL_HOME");
    platform::unset_env("XDG_CONFIG_HOME");
  }

  // Copies a generated model into the models folder as `rel`; returns its path.
  fs::path add_model(const std::string& model, const std::string& rel) {
    const fs::path target = models_ / rel;
    fs::create_directories(target.parent_path());
    fs::copy_file(test_model(model), target, fs::copy_options::overwrite_existing);
    return target;
  }

  quorvel::test::TempDir home_;
  const fs::path models_ = home_ / "models";
  std::unique_ptr<runtime::compat::CompatCache> cache_;
  EngineOptions options_;
};

}  // namespace quorvel::engine::test
