/*
 * Runs a test body in a forked child under faults the test cannot put on its own process. A
 * close-on-exec pipe carries back the string the body returns, and a temporary file captures the
 * child's standard output. The child drops privileges or caps open files, runs the body, writes
 * the answer and leaves with _Exit. The parent reads the pipe to its end, reaps the child and then
 * reads back the captured output.
 */
#include "support/child_faults.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "support/temp_dir.h"

namespace quorvel::test {

namespace fs = std::filesystem;

namespace {

constexpr uid_t NOBODY = 65534;

rlim_t& original_file_limit() {
  // Filled in the child before the cap so lift_file_limit can restore it; after fork each child
  // has its own copy.
  static rlim_t limit = 0;
  return limit;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

[[noreturn]] void child(const ChildFaults& faults, const std::function<std::string()>& body, int answer_fd,
                        int output_fd) {
  // Flushed before redirecting, so anything still buffered goes to the old destination and not
  // into the captured output.
  std::fflush(stdout);
  ::dup2(output_fd, STDOUT_FILENO);
  ::close(output_fd);
  if (faults.unprivileged && ::geteuid() == 0) {
    // Groups are cleared and the group set before the user, since after setuid the process may no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) {
      write_all(answer_fd, "could not drop privileges");
      std::_Exit(1);
    }
  }
  if (faults.no_free_files) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    original_file_limit() = lim.rlim_cur;
    // The lowest free descriptor: with the cap there, no open can succeed.
    int lowest = ::fcntl(answer_fd, F_DUPFD, 0);
    ::close(lowest);
    // With descriptors 0 to 5 open and 6 free, lowest is 6 and the soft cap becomes 6, so no new
    // descriptor can be handed out. Only the soft limit changes, so it can be raised again.
    lim.rlim_cur = static_cast<rlim_t>(lowest);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::string answer;
  try {
    answer = body();
  } catch (const std::exception& e) {
    answer = std::string("threw: ") + e.what();
  } catch (...) {
    answer = "threw: something that is not an exception";
  }
  // Pushes what the body printed into the captured file, since _Exit does not flush stdio buffers.
  std::fflush(stdout);
  write_all(answer_fd, answer);
  std::_Exit(0);
}

}  // namespace

ChildRun run_in_child(const ChildFaults& faults, const std::function<std::string()>& body) {
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::FILE* output = std::tmpfile();
  if (!output) throw std::runtime_error("tmpfile failed");
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(answer[0]);
    child(faults, body, answer[1], ::dup(::fileno(output)));
  }
  ::close(answer[1]);
  ChildRun run;
  run.answer = read_all(answer[0]);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The pipe was read to its end before waitpid, so the child cannot block on a full pipe; any
  // non-zero exit or death by signal gives "crashed".
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.answer = "crashed";
  std::rewind(output);
  run.output = read_all(::fileno(output));
  std::fclose(output);
  return run;
}

void lift_file_limit() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = original_file_limit();
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

void open_to_unprivileged(const fs::path& dir) {
  if (::geteuid() != 0) return;
  const fs::path top = fs::temp_directory_path();
  for (fs::path p = dir; !p.empty() && p != top && p != p.parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(dir, fs::perms::all, fs::perm_options::add);
}

}  // namespace quorvel::test
