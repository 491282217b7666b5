/*
 * Tests log rotation and the crash handler. rotate moves a log to .1 once its size reaches a limit
 * (MAX_BYTES by default), shifting older copies and dropping the oldest. install_handler reacts to
 * an escaped exception or a fatal signal: it writes a crash-<component>- report into a logs
 * folder, echoes the trace into the log set by tee_console_to and calls a callback. The process
 * then still ends as it would have. Crashes are provoked in a forked child, and the parent
 * inspects the files left behind.
 */
#include "platform/crashlog.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "support/temp_dir.h"

// Outside the unnamed namespace: a call stack names the functions the
// executable exports, as the program's own are.
[[gnu::noinline]] void throw_from_deep_inside() { throw std::out_of_range("index 7 of 3"); }

namespace quorvel::platform::crashlog {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& p, std::size_t n) {
  // Writes exactly n bytes, so file_size shows which file ended up where.
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

// Rotation happens at the exact limit, keeps `keep` older copies, and
// shrugs off what it cannot move.
TEST(LogRotation, CutsBackAtTheLimitAndKeepsOneOlderCopy) {
  struct Case {
    const char* name;
    std::size_t size;
    bool older_copy;
    bool rotated;
  };
  // Rotation happens when size >= limit. At MAX_BYTES - 1 nothing moves, and the 3-byte .1 stays.
  const std::vector<Case> cases{
      {"one byte under the limit", MAX_BYTES - 1, true, false},
      {"exactly at the limit, older copy replaced", MAX_BYTES, true, true},
      {"over the limit, no older copy", MAX_BYTES + 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path log = dir / "server.log";
    write_bytes(log, c.size);
    if (c.older_copy) write_bytes(dir / "server.log.1", 3);
    rotate(log);
    EXPECT_EQ(fs::exists(log), !c.rotated);
    const fs::path copy = dir / "server.log.1";
    if (c.rotated) EXPECT_EQ(fs::file_size(copy), c.size);
    else EXPECT_EQ(fs::file_size(copy), 3u);
    // With default settings, no second copy is ever made.
    EXPECT_FALSE(fs::exists(dir / "server.log.2"));
  }
}

TEST(LogRotation, ShiftsOlderCopiesWhenMoreAreKept) {
  test::TempDir dir;
  write_bytes(dir / "ui.log", 10);
  write_bytes(dir / "ui.log.1", 1);
  write_bytes(dir / "ui.log.2", 2);
  // With limit 10 and keep 2, the 10-byte log (exactly at the limit) becomes .1, the old .1
  // becomes .2, and the old .2 is dropped.
  rotate(dir / "ui.log", 10, 2);
  EXPECT_FALSE(fs::exists(dir / "ui.log"));
  EXPECT_EQ(fs::file_size(dir / "ui.log.1"), 10u);
  EXPECT_EQ(fs::file_size(dir / "ui.log.2"), 1u);
}

TEST(LogRotation, WhatCannotBeMovedStaysWhereItIs) {
  test::TempDir dir;
  write_bytes(dir / "server.log", 20);
  // A folder with something in it cannot be replaced by the log.
  fs::create_directories(dir / "server.log.1" / "held");
  // The rename onto a non-empty folder fails, rotate swallows the error, and the log stays at 20
  // bytes. A missing log is a no-op.
  EXPECT_NO_THROW(rotate(dir / "server.log", 10));
  EXPECT_EQ(fs::file_size(dir / "server.log"), 20u);
  EXPECT_NO_THROW(rotate(dir / "missing.log", 10));
}

// What a forked child left behind when it died.
struct Death {
  // Taken from WTERMSIG only when the child died by signal.
  int signal = 0;  // what ended it; 0 when it exited
  std::vector<std::string> crash_files;
  std::string first_crash_text;
  std::string log_text;
};

// Forks. The child silences stdout and stderr, tees the console to server.log, installs the
// handler with a callback that records its arguments in told.txt, and runs body. The parent waits
// and gathers the crash files and the logs.
Death die_in_child(const test::TempDir& dir, const std::function<void()>& body) {
  const fs::path logs = dir / "logs";
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's own console says nothing, as a windowed process has none.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::dup2(null, STDOUT_FILENO);
    tee_console_to(dir / "server.log");
    install_handler(logs, "engine", "9.9.9", [&](const Crash& crash, const fs::path& path) {
      std::ofstream(dir / "told.txt") << crash.type << "|" << crash.message << "|" << path.string();
    });
    body();
    // _Exit skips atexit handlers and static destructors, so the child's copy of the test
    // framework does no teardown.
    std::_Exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Death d;
  d.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  if (fs::exists(logs)) {
    for (const auto& e : fs::directory_iterator(logs)) d.crash_files.push_back(e.path().filename().string());
  }
  if (!d.crash_files.empty()) d.first_crash_text = test::read_text(logs / d.crash_files.front());
  if (fs::exists(dir / "server.log")) d.log_text = test::read_text(dir / "server.log");
  return d;
}


TEST(CrashHandler, AnEscapedExceptionLeavesACrashFileThenThePreviousHandlerEndsTheProcess) {
  test::TempDir dir;
  // On a thread of its own, so that nothing (the test framework) catches it.
  const Death d = die_in_child(dir, [] { std::thread(throw_from_deep_inside).join(); });
  EXPECT_EQ(d.signal, SIGABRT) << "the default handler still runs";
  // Exactly one file: the SIGABRT that follows must not produce a second report.
  ASSERT_EQ(d.crash_files.size(), 1u) << "the abort that follows is not a second crash";
  EXPECT_TRUE(d.crash_files[0].starts_with("crash-engine-")) << d.crash_files[0];
  const std::string& t = d.first_crash_text;
  EXPECT_TRUE(t.starts_with("Quorvel Inference crash report\ncomponent: engine\nversion:   9.9.9\ntime:      ")) << t;
  EXPECT_NE(t.find("\nruntime:   "), std::string::npos);
  EXPECT_NE(t.find("std::out_of_range: index 7 of 3"), std::string::npos) << t;
  EXPECT_NE(t.find("throw_from_deep_inside"), std::string::npos) << "the call stack names the thrower:\n" << t;
  EXPECT_NE(d.log_text.find("[Quorvel] UNHANDLED EXCEPTION in engine:\nstd::out_of_range: index 7 of 3"),
            std::string::npos)
      << "the console's log gets the trace even without a console";
  EXPECT_NE(d.log_text.find("[Quorvel] crash report written to "), std::string::npos);
  const std::string told = test::read_text(dir / "told.txt");
  // The callback receives the exception's type and message and the report's path inside logs.
  EXPECT_TRUE(told.starts_with("std::out_of_range|index 7 of 3|" + (dir / "logs").string() + "/crash-engine-"))
      << told;
}

TEST(CrashHandler, FatalSignalsAreReportedAndInterruptsAreNot) {
  struct Case {
    const char* name;
    int sig;
    bool crash_file;
  };
  const std::vector<Case> cases{
      {"segmentation fault", SIGSEGV, true},
      {"bus error", SIGBUS, true},
      {"interrupt", SIGINT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const int sig = c.sig;
    // SIGINT is not fatal to the handler and leaves no report, but the process must still end by
    // that same signal.
    const Death d = die_in_child(dir, [sig] { raise(sig); });
    EXPECT_EQ(d.signal, c.sig) << "ends as it would have without the handler";
    ASSERT_EQ(d.crash_files.size(), c.crash_file ? 1u : 0u);
    if (!c.crash_file) continue;
    // sigabbrev_np gives the name without its prefix, so SIGSEGV's report is expected to contain
    // "SIGSEGV: ".
    const std::string name = std::string("SIG") + sigabbrev_np(sig) + ": ";
    EXPECT_NE(d.first_crash_text.find("component: engine\n"), std::string::npos);
    EXPECT_NE(d.first_crash_text.find(name), std::string::npos) << d.first_crash_text;
    EXPECT_NE(d.first_crash_text.find("crashlog_tests"), std::string::npos) << "a call stack";
    EXPECT_NE(d.log_text.find("[Quorvel] UNHANDLED EXCEPTION in engine:\n" + name), std::string::npos);
  }
}

TEST(CrashHandler, AReportNamesItsComponentVersionAndTimeInOneColumn) {
  // Formats a report directly from given values. An empty version still prints its label, and
  // every label is padded to the same column.
  const std::string text =
      report_text("ui", "", "2026-12-16 20:01:02", {"std::runtime_error", "boom", "  frame\n"});
  EXPECT_TRUE(text.starts_with(
      "Quorvel Inference crash report\ncomponent: ui\nversion:   \ntime:      2026-12-16 20:01:02\nruntime:   C++"))
      << text;
  EXPECT_TRUE(text.ends_with("\n\nstd::runtime_error: boom\n  frame\n")) << text;
}

}  // namespace
}  // namespace quorvel::platform::crashlog
