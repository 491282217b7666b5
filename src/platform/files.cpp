/*
 * Wraps POSIX calls for durable writes and renames, reporting failures as errno-based error codes
 * or std::system_error. write_temp_file() creates, fills, fsyncs and closes a unique file, and
 * probe_write() falls back to it when unnamed files are unavailable. move_without_replacing()
 * falls back to a checked replace_file(), and sync_dir() makes such renames durable in their
 * folder.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvel::platform {

namespace fs = std::filesystem;

fs::path write_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                         std::string_view data) {
  // With prefix ".probe." and suffix ".tmp" the pattern is "<dir>/.probe.XXXXXX.tmp". Given the
  // suffix length, mkstemps replaces the six X's before the suffix and writes the chosen name back
  // into the buffer.
  std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
  pattern += suffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create temporary file in " + dir.string());
  fs::path path(name.data());
  auto fail = [&](const char* what) {
    // errno is saved first, since close() and unlink() may change it.
    int err = errno;
    ::close(fd);
    ::unlink(name.data());
    throw std::system_error(err, std::generic_category(), std::string(what) + " " + path.string());
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A write interrupted by a signal is retried. A partial write advances the pointer until
      // every byte is out.
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // fsync runs before close so the data is on disk before the caller renames the file into place.
  if (::fsync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.data());
    throw std::system_error(err, std::generic_category(), "cannot close " + path.string());
  }
  return path;
}

std::error_code probe_write(const fs::path& dir) {
  static constexpr char PROBE[] = "ok";
  // O_TMPFILE creates a file with no name in the folder, which is released when the descriptor
  // closes.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // These errors mean the kernel or file system lacks unnamed files, not that writing is refused;
  // any other error is returned as it is.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a named one, which the start-up sweep of
    // unfinished writes removes should the process die before it does.
    try {
      const fs::path probe = write_temp_file(dir, ".probe.", ".tmp", PROBE);
      std::error_code ec;
      fs::remove(probe, ec);
      return ec;
    } catch (const std::system_error& e) {
      return e.code();
    }
  }
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code error;
  // A short write also counts as a failure.
  if (::write(fd, PROBE, sizeof PROBE - 1) != static_cast<ssize_t>(sizeof PROBE - 1))
    error = {errno, std::generic_category()};
  // A close error is kept only when the write succeeded, so the first failure is the one returned.
  if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
  return error;
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  // rename() replaces the target in one step, and works only within one file system.
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

std::error_code move_without_replacing(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  // Only "not supported" answers fall back; any other failure, including EEXIST, is returned as it
  // is.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return {err, std::generic_category()};
  // A file system without the no-replace rename: look first. Only the
  // engine service moves files aside, so nothing else takes the name between.
  struct stat st {};
  // lstat is used, so a symbolic link at `to`, even a dangling one, counts as an existing name.
  if (::lstat(to.c_str(), &st) == 0) return std::make_error_code(std::errc::file_exists);
  // Any failure other than "no such entry" leaves existence unknown, so nothing is moved.
  if (errno != ENOENT) return {errno, std::generic_category()};
  return replace_file(from, to);
}

bool is_permission_error(const std::error_code& ec) {
  // Matches both EACCES and EPERM through the portable error conditions.
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace quorvel::platform
