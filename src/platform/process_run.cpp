#include "platform/process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace quorvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A started child. Until it is reaped, its process id cannot be reused, so
// its process group (same id) can be killed safely; whatever path leaves the
// run, the child is killed and reaped here rather than left as a zombie.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      kill_group();
      reap_blocking();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void kill_group() const {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // should the group not have been set up
  }

  // True once the child has exited; fills `status`.
  bool try_reap(int& status) {
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // reaped elsewhere (SIGCHLD ignored): nothing left to wait for
        pid_ = -1;
        status = -1;
        return true;
      }
      return false;
    }
  }

  void reap_blocking(int* status_out = nullptr) {
    int status = -1;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_) break;
      if (r < 0 && errno == EINTR) continue;
      status = -1;
      break;
    }
    pid_ = -1;
    if (status_out) *status_out = status;
  }

 private:
  pid_t pid_;
};

int exit_code_of(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 60 * 60));
}

void run(const std::vector<std::string>& args, std::chrono::milliseconds timeout, std::size_t max_output,
         ProcessResult& result) {
  // Bounded so the deadline cannot overflow the clock.
  const Clock::time_point deadline = Clock::now() + std::clamp(timeout, std::chrono::milliseconds(0),
                                                               std::chrono::milliseconds(std::chrono::hours(24)));

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Close-on-exec from birth: a child another thread starts at this moment
  // must not inherit our pipe, or our read would wait for that child too.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnActions actions;
  // The pipe first: should it have landed on 0 or 2, the /dev/null opens
  // below must not close it before it is in place.
  ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors other code opened without close-on-exec stay with us too.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
#endif

  SpawnAttr attr;
  // Its own process group, so a time-out ends whatever it started as well;
  // no blocked signals and the default SIGPIPE, whatever this process uses.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], actions.get(), attr.get(), argv.data(), environ) != 0) return;
  Child child(pid);
  result.started = true;
  write_end.reset();  // so the pipe reports its end when the child's copies close

  char buffer[65536];
  bool open = true;
  while (open) {
    const int wait_ms = remaining_ms(deadline);
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      result.timed_out = true;
      break;
    }
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) {
      open = false;
      break;
    }
    const std::size_t room = max_output - std::min(max_output, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }

  // The output has ended; the child normally exits at once, but it may keep
  // running with its output closed, so its exit is awaited to the deadline.
  int status = -1;
  if (!result.timed_out) {
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (child.try_reap(status)) {
        result.exit_code = exit_code_of(status);
        return;
      }
      if (Clock::now() >= deadline) {
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(pause, std::chrono::milliseconds(remaining_ms(deadline) + 1)));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  child.kill_group();
  child.reap_blocking(&status);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                          std::size_t max_output) {
  ProcessResult result;
  if (args.empty() || args.front().empty()) return result;
  try {
    run(args, timeout, max_output, result);
  } catch (...) {
    // Only allocation can throw here; the child is already killed and reaped.
  }
  return result;
}

}  // namespace quorvel::platform
