#include "platform/read_data_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace quorvel::platform {

namespace fs = std::filesystem;

UnreadableFile::UnreadableFile(const fs::path& path, const std::string& reason)
    : std::runtime_error(path.filename().string() + " could not be read (" + reason + ")"),
      path_(path),
      reason_(reason) {}

namespace {

// One try: the content, nothing for a missing file, or the errno of the
// failed open or read.
struct Attempt {
  std::optional<std::string> text;
  int error = 0;
};

Attempt read_once(const fs::path& path) {
  Attempt a;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A folder on the way that is not a folder means the file cannot exist.
    if (errno != ENOENT && errno != ENOTDIR) a.error = errno;
    return a;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      a.error = errno;
      ::close(fd);
      return a;
    }
  }
  ::close(fd);
  a.text = std::move(text);
  return a;
}

}  // namespace

std::optional<std::string> read_data_file(const fs::path& path, int attempts) {
  for (int attempt = 1;; ++attempt) {
    Attempt a = read_once(path);
    if (a.error == 0) return std::move(a.text);
    if (attempt >= attempts) throw UnreadableFile(path, std::generic_category().message(a.error));
    std::this_thread::sleep_for(FILE_RETRY_PAUSE);
  }
}

}  // namespace quorvel::platform
