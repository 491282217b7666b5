#pragma once
// The one way files in the data folder are written.

#include <filesystem>
#include <string_view>

namespace quorvel::store {

// Writes `text` to a uniquely named ".tmp" file beside `path`, flushes it to
// the disk and renames it over `path`. A rename refused for lack of
// permission (another program holding the file) is retried up to 10 times
// 0.03 s apart; the last error, or any other error at once, is thrown as
// std::filesystem::filesystem_error. No temporary file is left behind.
void atomic_write(const std::filesystem::path& path, std::string_view text);

}  // namespace quorvel::store
