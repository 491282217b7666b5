/*
 * Writes a data-folder file through a temporary sibling that is renamed over the target, then
 * syncs the folder.
 */
#include "persistence/atomic_write.h"

#include <thread>

#include "persistence/read_data_file.h"
#include "platform/files.h"

namespace quorvel::store {

namespace fs = std::filesystem;

void atomic_write(const fs::path& path, std::string_view text) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent; "." keeps the temporary file and the sync in the current
  // directory.
  if (dir.empty()) dir = ".";
  fs::path tmp = platform::write_temp_file(dir, "." + path.filename().string() + ".", ".tmp", text);
  std::error_code ec;
  for (int attempt = 1; attempt <= FILE_ATTEMPTS; ++attempt) {
    ec = platform::replace_file(tmp, path);
    // Only a permission refusal is retried; any other error, or the last attempt, ends the loop
    // with ec set.
    if (!ec || !platform::is_permission_error(ec) || attempt == FILE_ATTEMPTS) break;
    std::this_thread::sleep_for(FILE_RETRY_PAUSE);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot replace file", tmp, path, ec);
  }
  platform::sync_dir(dir);
}

}  // namespace quorvel::store
