/*
 * Checks atomic_write through the file system: a second write replaces the first and leaves only
 * the target in the folder, and a write onto a folder or into a missing folder throws, leaving the
 * folder and its entries as they were.
 */
#include "persistence/atomic_write.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quorvel::store {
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

}  // namespace
}  // namespace quorvel::store
