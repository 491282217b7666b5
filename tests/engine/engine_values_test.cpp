// The engine's small rules: role scopes, loosely typed values, the load
// failure sentence, the benchmark verdict and model names in the folder.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/load_failure.h"
#include "engine/models_dir.h"
#include "engine/offload_benchmark.h"
#include "engine/roles.h"
#include "support/temp_dir.h"

namespace quorvel::engine {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(RoleScopes, MapBothWays) {
  struct Case {
    std::string role, scope;
  };
  for (const Case& c : std::vector<Case>{{"default", "quorvel"}, {"", "quorvel"}, {"api", "ombry:api"},
                                         {"coder", "ombry:coder"}, {"a:b", "ombry:a:b"}}) {
    EXPECT_EQ(scope_for_role(c.role), c.scope) << c.role;
  }
  struct Back {
    std::string scope, role;
  };
  for (const Back& c : std::vector<Back>{{"", "default"},
                                         {"quorvel", "default"},
                                         {"ombry:api", "api"},
                                         {"ombry:a:b", "a:b"},
                                         {"other:x", "x"},
                                         {"plain", "plain"}}) {
    EXPECT_EQ(role_for_scope(c.scope), c.role) << c.scope;
  }
}

TEST(LoadFailure, MemoryNoteOnlyWhenTheFileOutgrowsFreeMemory) {
  const std::string note =
      " This model is about 9.6 GB and only roughly 8.0 GB of memory is free right now, so it may simply be too large "
      "for this machine.";
  struct Case {
    std::string backend_error;
    double size_gb, free_gb;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", 1.0, 16.0, "Couldn't load this model."},
      {"Bad file.", 1.0, 16.0, "Bad file."},
      {"Bad file.", 9.6, 8.0, "Bad file." + note},
      {"", 9.6, 8.0, "Couldn't load this model." + note},
      {"x", 7.3, 8.0,
       "x This model is about 7.3 GB and only roughly 8.0 GB of memory is free right now, so it may simply be too "
       "large for this machine."},
      {"x", 7.2, 8.0, "x"},
      {"x", 0.0, 8.0, "x"},
      {"x", 9.6, 0.0, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explain_load_failure(c.backend_error, c.size_gb, c.free_gb), c.expected) << c.size_gb << " GB";
  }
}

TEST(OffloadBenchmark, FasterPlacementAndRatio) {
  struct Case {
    double cpu, gpu;
    std::string faster;
    double ratio;
  };
  for (const Case& c : std::vector<Case>{{10.0, 30.0, "gpu", 3.0},
                                         {30.0, 10.0, "cpu", 3.0},
                                         {12.5, 12.5, "cpu", 1.0},
                                         {10.0, 13.337, "gpu", 1.33},
                                         {0.0, 5.0, "gpu", 5000000.0}}) {
    const PassComparison p = compare_passes(c.cpu, c.gpu);
    EXPECT_EQ(p.faster, c.faster) << c.cpu << " vs " << c.gpu;
    EXPECT_DOUBLE_EQ(p.ratio, c.ratio) << c.cpu << " vs " << c.gpu;
  }
}

TEST(ModelsDir, NamesStandForFilesInsideTheFolderOnly) {
  quorvel::test::TempDir tmp;
  const fs::path dir = tmp / "models";
  fs::create_directories(dir / "sub" / "deeper");
  fs::create_directories(dir / "folder");
  fs::create_directories(tmp / "outside");
  for (const fs::path& f : {dir / "a.gguf", dir / "sub" / "b.gguf", dir / "sub" / "deeper" / "c.gguf",
                            dir / "plain", tmp / "outside" / "secret.gguf", dir / "folder.gguf"}) {
    quorvel::test::write_text(f, "x");
  }
  // A link the user placed to a model kept elsewhere, and one to a folder.
  fs::create_symlink(tmp / "outside" / "secret.gguf", dir / "linked.gguf");
  fs::create_directory_symlink(tmp / "outside", dir / "elsewhere");

  std::string long_way_to_b = "sub/";
  while (long_way_to_b.size() <= MAX_MODEL_NAME_BYTES) long_way_to_b += "./";
  long_way_to_b += "b.gguf";

  struct Case {
    std::string name;
    std::optional<fs::path> expected;
  };
  const std::vector<Case> cases = {
      {"a.gguf", dir / "a.gguf"},
      {"a", dir / "a.gguf"},
      {"sub/b.gguf", dir / "sub" / "b.gguf"},
      {"sub/deeper/c", dir / "sub" / "deeper" / "c.gguf"},
      {"plain", dir / "plain"},
      // Answered as the listing names the file, whatever the spelling.
      {"sub/../a.gguf", dir / "a.gguf"},
      {"./sub//b", dir / "sub" / "b.gguf"},
      {"sub/deeper/../../sub/b.gguf", dir / "sub" / "b.gguf"},
      {"sub/../linked.gguf", dir / "linked.gguf"},
      {"linked.gguf", dir / "linked.gguf"},
      {"elsewhere/secret", dir / "elsewhere" / "secret.gguf"},
      // A folder is not a model; the file beside it with the extension is.
      {"folder", dir / "folder.gguf"},
      {"missing", std::nullopt},
      {"", std::nullopt},
      {"../outside/secret.gguf", std::nullopt},
      {"sub/../../outside/secret", std::nullopt},
      // ".." after a linked folder climbs from the link's target, not from the folder.
      {"elsewhere/../outside/secret.gguf", std::nullopt},
      {(tmp / "outside" / "secret.gguf").string(), std::nullopt},
      {(dir / "a.gguf").string(), std::nullopt},
      // The file system reads a name only up to a NUL; such names, and other
      // control characters or a name past the length bound, name nothing.
      {std::string("a.gguf\0", 7) + std::string(4096, 'x'), std::nullopt},
      {"a\n", std::nullopt},
      {long_way_to_b, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_model_file(dir, c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvel::engine
