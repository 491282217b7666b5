#pragma once
// Faults a test cannot inflict on its own process: a limit on open files,
// or the loss of privileges (so that file permissions bite even when the
// tests run as root). The code under test runs in a forked child process
// that suffers them, and the test looks at what it answered and printed.

#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::test {

struct ChildFaults {
  // Caps open files at the ones open now: every further open fails with
  // "Too many open files", as when a busy process has used them all.
  bool no_free_files = false;
  // Runs as the unprivileged user "nobody" when the tests run as root;
  // otherwise the tests' own user already is unprivileged.
  bool unprivileged = false;
};

struct ChildRun {
  std::string answer;  // what the body returned; "threw: <what>" when it threw, "crashed" when the child died
  std::string output;  // what the child printed on standard output
};

// Runs `body` in a forked child under `faults`. The test process must not
// be running other threads at that moment.
ChildRun run_in_child(const ChildFaults& faults, const std::function<std::string()>& body);

// In a child of run_in_child: lifts the cap on open files again.
void lift_file_limit();

// Lets an unprivileged child into `dir`: searchable all the way down from
// the system's temporary folder, and writable itself. Nothing to do when
// the tests do not run as root.
void open_to_unprivileged(const std::filesystem::path& dir);

}  // namespace quorvel::test
