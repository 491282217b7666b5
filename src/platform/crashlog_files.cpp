/*
 * Rotates size-capped log files and opens the process log through the console tee. start_log()
 * creates the folder and calls rotate() before the file is opened for appending, so the size check
 * sees the previous run's file.
 */
#include <ctime>
#include <string>
#include <system_error>

#include "platform/console.h"
#include "platform/crashlog.h"

namespace quorvel::platform::crashlog {

namespace fs = std::filesystem;

void rotate(const fs::path& path, std::uintmax_t max_bytes, int keep) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A missing or unreadable file reports an error here and is left alone. A keep below 1 turns
  // rotation off.
  if (ec || size < max_bytes || keep < 1) return;
  const auto copy = [&](int i) { return fs::path(path.string() + "." + std::to_string(i)); };
  // Walks from the oldest copy down so each rename goes to a freed name. With keep 2, "x.log.2" is
  // removed, "x.log.1" becomes "x.log.2", then "x.log" becomes "x.log.1".
  for (int i = keep; i >= 1; --i) {
    if (!fs::exists(copy(i), ec)) continue;
    if (i == keep) {
      fs::remove(copy(i), ec);
    } else {
      fs::rename(copy(i), copy(i + 1), ec);
    }
  }
  fs::rename(path, copy(1), ec);
}

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char text[32];
  // strftime returns 0 when the text does not fit, and the result is then empty.
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) ? text : "";
}

void start_log(const fs::path& path, const std::string& label) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  rotate(path);
  if (tee_console_to(path)) write_to_tee("\n--- " + label + " start " + local_time_text() + " ---\n");
}

}  // namespace quorvel::platform::crashlog
