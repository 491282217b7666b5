/*
 * Renames a broken file beside itself as <stem>.corrupt-<local time><ext>, adding "-2", "-3"… when
 * a name is taken, and never replaces an existing file.
 */
#include "persistence/set_aside.h"

#include <ctime>
#include <string>

#include "platform/files.h"

namespace quorvel::store {

namespace fs = std::filesystem;

namespace {

// Set-asides of one second beyond this many are refused rather than
// searched for without end.
constexpr int MAX_SET_ASIDE_SUFFIX = 1000;

// The stamp has one-second resolution, so two set-asides in the same second need the numbered
// names below.
std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

SetAside set_aside(const fs::path& file) {
  const std::string stem = file.stem().string() + ".corrupt-" + local_stamp();
  const std::string ext = file.extension().string();
  SetAside out;
  for (int n = 1; n <= MAX_SET_ASIDE_SUFFIX; ++n) {
    const fs::path kept = file.parent_path() / (n == 1 ? stem + ext : stem + "-" + std::to_string(n) + ext);
    out.error = platform::move_without_replacing(file, kept);
    if (!out.error) {
      out.kept = kept;
      return out;
    }
    // Any error other than a taken name ends the search; that error is returned with `kept` left
    // empty.
    if (out.error != std::errc::file_exists) break;
  }
  return out;
}

}  // namespace quorvel::store
