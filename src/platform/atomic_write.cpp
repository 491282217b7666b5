/*
 * Writes data-folder files by putting a full copy in a uniquely named temporary file beside the
 * target and renaming it over the target, then calling sync_dir on the folder. Only a rename
 * refused for lack of permission is tried again; on failure the temporary file is removed before
 * the error is thrown. remove_stale_temporaries recognises those temporary names and sweeps away
 * the old ones.
 */
#include "platform/atomic_write.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/read_data_file.h"
#include "platform/files.h"

namespace quorvel::platform {

namespace fs = std::filesystem;

namespace {

// Temporary files are "." + the target's name + "." + six random characters
// + TEMP_SUFFIX.
constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t RANDOM_CHARS = 6;

// The shortest name is 13 characters: for target "a", ".a." plus six random characters plus
// ".tmp".
bool is_temporary_name(const std::string& name) {
  // The shortest: ".", one character of the target, ".", the random part, the suffix.
  if (name.size() < 3 + RANDOM_CHARS + TEMP_SUFFIX.size() || name[0] != '.') return false;
  if (name.compare(name.size() - TEMP_SUFFIX.size(), TEMP_SUFFIX.size(), TEMP_SUFFIX) != 0) return false;
  // The character just before the random part must be '.', at index size-11; in ".a.Xy9Qz1.tmp"
  // that is index 2.
  return name[name.size() - TEMP_SUFFIX.size() - RANDOM_CHARS - 1] == '.';
}

}  // namespace

void atomic_write(const fs::path& path, std::string_view text) {
  fs::path dir = path.parent_path();
  // A bare file name has no parent, and the temporary file then goes in the current folder.
  if (dir.empty()) dir = ".";
  fs::path tmp = write_temp_file(dir, "." + path.filename().string() + ".", TEMP_SUFFIX, text);
  std::error_code ec;
  for (int attempt = 1; attempt <= FILE_ATTEMPTS; ++attempt) {
    ec = replace_file(tmp, path);
    if (!ec || !is_permission_error(ec) || attempt == FILE_ATTEMPTS) break;
    std::this_thread::sleep_for(FILE_RETRY_PAUSE);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw fs::filesystem_error("cannot replace file", tmp, path, ec);
  }
  sync_dir(dir);
}

int remove_stale_temporaries(const fs::path& dir, std::chrono::seconds min_age) {
  int removed = 0;
  try {
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    // Errors are kept in error codes; the first failure to advance ends the sweep quietly.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code entry_ec;
      if (!is_temporary_name(it->path().filename().string()) || !it->is_regular_file(entry_ec)) continue;
      const auto written = it->last_write_time(entry_ec);
      // A file whose time cannot be read, or that is younger than min_age, is kept.
      if (entry_ec || now - written < min_age) continue;
      if (fs::remove(it->path(), entry_ec)) ++removed;
    }
  } catch (...) {
  }
  return removed;
}

}  // namespace quorvel::platform
