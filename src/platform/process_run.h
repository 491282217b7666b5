#pragma once
// Running a helper program and reading what it prints: the graphics card's
// name from lspci, the NVIDIA load from nvidia-smi. The program is started
// directly with its arguments (no shell reads them), so nothing in an
// argument is ever interpreted.
//
// Safe to call from many threads at once: each call owns its child, its pipe
// and its deadline, and no child inherits another call's pipe.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace quorvel::platform {

// What became of one run.
struct ProcessResult {
  bool started = false;    // the program was found and started
  bool timed_out = false;  // the deadline passed; the child was killed
  int exit_code = -1;      // its exit status; -1 when it did not exit by itself
  std::string output;      // its standard output, as far as it was read
};

// Runs `args[0]` (looked up on PATH unless it holds a "/") with the
// arguments `args[1..]`, standard input from /dev/null, standard error
// discarded and no other descriptor of this process. Reads its standard
// output until the program closes it and exits, or until `timeout` has
// passed; then the program and everything it started in its process group
// is killed and reaped. Keeps the first `max_output` bytes of output (the
// rest is read and dropped, so a talkative program still finishes). Never
// throws: an empty `args` or a program that cannot be started gives a
// result with `started` false.
ProcessResult run_process(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                          std::size_t max_output = std::size_t{1} << 20);

}  // namespace quorvel::platform
