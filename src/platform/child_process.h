#pragma once
// A long-lived child process (the engine service, the window) that is ended
// together with everything it started: each child leads a process group of
// its own, and ending it ends the group.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::platform {

class ChildProcess {
 public:
  // Starts `args[0]` (a path) with `args[1..]` in a new process group.
  // Standard output and error go to `output_fd` when it is not -1, else
  // they are this process's own; standard input is /dev/null. None when it
  // cannot be started, with the reason in `error`.
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args, int output_fd,
                                             std::string& error);

  // Leaves the child running: only end_tree() ends it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }

  // True while the child has not ended (an ended child is reaped here).
  bool running();

  // Asks the child's whole process group to terminate, waits up to `grace`
  // for the child to end, then kills the group; reaps the child. Every
  // failure is ignored.
  void end_tree(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_;
  bool reaped_ = false;
};

}  // namespace quorvel::platform
