#include "platform/atomic_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(AtomicWrite, ReplacesTheFileAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  atomic_write(dir / "a.json", "first");
  atomic_write(dir / "a.json", "second");
  EXPECT_EQ(test::read_text(dir / "a.json"), "second");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailureLeavesTargetAndFolderAsTheyWere) {
  test::TempDir dir;
  fs::create_directory(dir / "target");  // a folder cannot be replaced by a file
  EXPECT_THROW(atomic_write(dir / "target", "x"), fs::filesystem_error);
  EXPECT_TRUE(fs::is_directory(dir / "target"));
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
  EXPECT_ANY_THROW(atomic_write(dir / "missing" / "a.json", "x"));
}

// A process killed between writing and renaming leaves its temporary file,
// a whole copy of the data; they are cleared once they are old enough that
// no write can still be under way.
TEST(AtomicWrite, StaleTemporaryFilesAreRemovedAndNothingElse) {
  test::TempDir dir;
  const auto age = [&](const std::string& name, std::chrono::seconds by) {
    test::write_text(dir / name, "copy");
    fs::last_write_time(dir / name, fs::last_write_time(dir / name) - by);
  };
  age(".config.json.aB3xY9.tmp", std::chrono::minutes(5));
  age(".0123abcd.json.Qq0000.tmp", std::chrono::minutes(5));
  age(".memory.json.zzzzzz.tmp", std::chrono::seconds(5));  // a write may still be under way
  age("config.json", std::chrono::minutes(5));
  age("notes.tmp", std::chrono::minutes(5));
  age(".config.json.tmp", std::chrono::minutes(5));
  fs::create_directory(dir / ".folder.json.aB3xY9.tmp");

  EXPECT_EQ(remove_stale_temporaries(dir.path()), 2);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".config.json.tmp", ".folder.json.aB3xY9.tmp", ".memory.json.zzzzzz.tmp",
                                            "config.json", "notes.tmp"}));
  EXPECT_EQ(remove_stale_temporaries(dir / "missing"), 0);
}

}  // namespace
}  // namespace quorvel::platform
