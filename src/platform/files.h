#pragma once
// File operations the stores need with stronger guarantees than <filesystem>
// gives: a durable write of a fresh temporary file, and a rename that tells
// a refused permission apart from other failures.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace quorvel::platform {

// Creates a new, uniquely named file in `dir` whose name starts with
// `prefix` and ends with `suffix`, writes `data`, flushes it to the disk and
// closes it. Returns the file's path; throws std::system_error on failure
// (and removes the partial file).
std::filesystem::path write_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                      std::string_view suffix, std::string_view data);

// Writes a few bytes to a new file in `dir` and lets it go, to learn
// whether the folder takes new files. The file has no name (where the file
// system offers such files), so nothing is left in the folder however the
// process ends. Returns the error (empty on success).
std::error_code probe_write(const std::filesystem::path& dir);

// Renames `from` over `to` in one step. Returns the error (empty on success).
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when nothing is named `to` yet: an existing
// file is never replaced, and the answer is then std::errc::file_exists.
// Returns the error (empty on success).
std::error_code move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// True when an error means the operating system refused for lack of permission.
bool is_permission_error(const std::error_code& ec);

// Flushes a folder's entries to the disk, so a rename inside it survives a
// power cut. Errors are ignored.
void sync_dir(const std::filesystem::path& dir);

}  // namespace quorvel::platform
