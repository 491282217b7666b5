#include "platform/process_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, CapturesStandardOutputAndTheExitStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string output;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"arguments reach the program as they are, no shell reads them",
       {"printf", "%s|%s", "a b", "$HOME; echo `id` 'x' *"}, "a b|$HOME; echo `id` 'x' *", 0},
      {"a program given by its path", {"/bin/echo", "hi"}, "hi\n", 0},
      {"the exit status", {"sh", "-c", "printf out; exit 3"}, "out", 3},
      {"standard error is not captured", {"sh", "-c", "echo err >&2; echo out"}, "out\n", 0},
      {"standard input is empty", {"cat"}, "", 0},
      {"killed by a signal: no exit status", {"sh", "-c", "printf before; kill -9 $$"}, "before", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessResult r = run_process(c.args, 10s);
    EXPECT_TRUE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.exit_code, c.exit_code);
  }
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  const std::vector<std::vector<std::string>> cases = {
      {"quorvel-no-such-program"}, {"/nonexistent/folder/program"}, {}, {""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(no arguments)" : "'" + args.front() + "'");
    const ProcessResult r = run_process(args, 5s);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.output, "");
  }
}

TEST(RunProcess, ReadsMoreThanAPipeHoldsAndDropsWhatIsOverTheLimit) {
  // The child blocks once the pipe is full: the output must be read while it
  // runs, not after it exits.
  const std::vector<std::string> megabyte = {"head", "-c", "1000000", "/dev/zero"};
  ProcessResult r = run_process(megabyte, 30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output.size(), 1000000u);

  r = run_process(megabyte, 30s, 1000);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, std::string(1000, '\0'));
}

// The state letter of a process ('Z' for a zombie); '\0' when it is gone.
char process_state(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return '\0';
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '\0' : text[paren + 2];
}

TEST(RunProcess, KillsTheProgramAndWhatItStartedAtTheDeadline) {
  // The shell prints the id of a background child that still holds the
  // output open, then waits for ever.
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process({"sh", "-c", "sleep 300 & echo $!; sleep 300"}, 500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "the run waited for the child";
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);

  const std::string grandchild = r.output.substr(0, r.output.find('\n'));
  ASSERT_FALSE(grandchild.empty());
  char state = process_state(grandchild);
  for (int i = 0; i < 100 && state != '\0' && state != 'Z'; ++i) {
    std::this_thread::sleep_for(50ms);
    state = process_state(grandchild);
  }
  EXPECT_TRUE(state == '\0' || state == 'Z') << "the background child still runs (state " << state << ")";
}

TEST(RunProcess, GivesTheProgramNoOtherDescriptorOfOurs) {
  // A descriptor opened without close-on-exec, as other code may do.
  const int stray = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 57);
  ASSERT_GE(stray, 57);
  const ProcessResult r = run_process({"ls", "/proc/self/fd"}, 10s);
  ::close(stray);

  ASSERT_EQ(r.exit_code, 0);
  std::istringstream lines(r.output);
  std::vector<std::string> fds;
  for (std::string fd; std::getline(lines, fd);) fds.push_back(fd);
  // 0 to 2 and the folder ls itself has open.
  EXPECT_LE(fds.size(), 4u) << r.output;
  for (const std::string& fd : fds) EXPECT_LE(std::stoi(fd), 3) << r.output;
}

TEST(RunProcess, RunsFromManyThreadsAtOnce) {
  // Slow children start while quick runs have their pipes open; a quick run
  // whose pipe a slow child had inherited would wait for it and time out.
  constexpr int SLOW = 4;
  std::atomic<int> slow_started{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < SLOW; ++t) {
    threads.emplace_back([&, t] {
      std::this_thread::sleep_for(t * 50ms);
      ++slow_started;
      const ProcessResult r = run_process({"sleep", "3"}, 30s);
      if (r.exit_code != 0) ++failures;
    });
  }
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0, after = 0; after < 5; ++i) {
        if (slow_started == SLOW) ++after;
        const std::string word = std::to_string(t) + "-" + std::to_string(i);
        const ProcessResult r = run_process({"printf", "%s", word}, 2s);
        if (r.timed_out || r.exit_code != 0 || r.output != word) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvel::platform
