/*
 * Spawns a long-lived program with posix_spawn as the leader of its own process group, then tracks
 * it by pid so that running() can poll and reap it without blocking and end_tree() can signal the
 * whole group. start() builds the argument vector and spawn settings; the resulting object holds
 * only the pid and a reaped flag. running() and end_tree() share that flag, so the child is waited
 * for at most once.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quorvel::platform {

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& args, int output_fd,
                                                  std::string& error) {
  // An empty list has no program path to give posix_spawn.
  if (args.empty()) {
    error = "nothing to start";
    return nullptr;
  }
  std::vector<char*> argv;
  // The pointers borrow the buffers of `args`, which stay alive until posix_spawn returns.
  // posix_spawn does not search PATH, so args[0] must be a path.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_fd, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group id of 0 together with POSIX_SPAWN_SETPGROUP makes the child's own pid its group id,
  // which is why end_tree() can signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  // The child starts with the default signal mask and dispositions, whatever
  // this process blocks or ignores for its own threads.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // posix_spawn ignores the group, mask and default settings above unless these flags are set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    error = std::strerror(rc);
    return nullptr;
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() = default;

bool ChildProcess::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // ECHILD means no such child is left to wait for, so the child is treated as ended. Any other
  // failure leaves it counted as running.
  if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
  return !reaped_;
}

void ChildProcess::end_tree(std::chrono::milliseconds grace) {
  // The group outlives its leader when descendants remain: signal it even
  // when the child itself has already ended.
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  // Polls every 20 ms, so the 3 s default allows about 150 checks; the loop stops early once
  // running() has reaped the child.
  while (running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(-pid_, SIGKILL);
  // After SIGKILL the blocking wait returns promptly. It is skipped when running() already reaped
  // the child, because a second wait would fail.
  if (!reaped_) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

}  // namespace quorvel::platform
