#pragma once
// The one way files in the data folder are written.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace quorvel::platform {

// Writes `text` to a uniquely named ".tmp" file beside `path`, flushes it to
// the disk and renames it over `path`. A rename refused for lack of
// permission (another program holding the file) is retried up to 10 times
// 0.03 s apart; the last error, or any other error at once, is thrown as
// std::filesystem::filesystem_error. No temporary file is left behind.
void atomic_write(const std::filesystem::path& path, std::string_view text);

// Removes from `dir` the temporary files of writes that never finished (the
// process was killed between writing and renaming), each a full copy of the
// data, when they are older than `min_age`: a younger one may belong to a
// write still under way in another process. Answers how many were removed;
// never throws.
int remove_stale_temporaries(const std::filesystem::path& dir,
                             std::chrono::seconds min_age = std::chrono::seconds(60));

}  // namespace quorvel::platform
