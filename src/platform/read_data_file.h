#pragma once
// The one way files in the data folder are read: a file that is not there
// is told apart from one that is there but cannot be read right now (no
// permission, too many open files, an I/O error, a file briefly held by
// another program). Only the first may be treated as "no data"; the second
// is an error, and the file is left exactly as it is.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::platform {

// How often, and how far apart, an open, read or replace of a data-folder
// file is tried before its error reaches the caller.
inline constexpr int FILE_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds FILE_RETRY_PAUSE{30};

// A data-folder file exists but could not be opened or read. what() is
// "<file name> could not be read (<reason>)".
class UnreadableFile : public std::runtime_error {
 public:
  UnreadableFile(const std::filesystem::path& path, const std::string& reason);
  const std::filesystem::path& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::filesystem::path path_;
  std::string reason_;
};

// The whole content of `path`, byte for byte; nothing when no such file
// exists. An open or read error is tried again, up to `attempts` tries in
// all FILE_RETRY_PAUSE apart, and then thrown as UnreadableFile.
std::optional<std::string> read_data_file(const std::filesystem::path& path, int attempts = FILE_ATTEMPTS);

}  // namespace quorvel::platform
