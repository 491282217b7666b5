#pragma once
// The last diagnostic channel: log files that stay small, and a crash file
// for any error that escapes to the top of a process. Nothing here ever
// stops a process from starting or keeps an error from the handler that
// was in place before: every failure of its own is swallowed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::platform::crashlog {

// A log is cut back when it has reached this size at a process's start.
inline constexpr std::uintmax_t MAX_BYTES = 5 * 1024 * 1024;
// How many older copies of a log are kept ("server.log.1", …).
inline constexpr int KEEP = 1;

// Called just before a process opens `path` for appending. When the file has
// reached `max_bytes`, it becomes "<path>.1", shifting older copies up and
// dropping the oldest beyond `keep`. Smaller or missing files are left
// alone; a file that cannot be moved (held by another process, a folder in
// the way) is left in place and rotation happens at a later start.
void rotate(const std::filesystem::path& path, std::uintmax_t max_bytes = MAX_BYTES, int keep = KEEP);

// The local time as log lines and crash reports show it: "2026-12-16 20:01:02".
std::string local_time_text();

// Sets up this process's own log at `path`: rotates it, appends an empty
// line and "--- <label> start <local time> ---", and from then on copies
// every printed line into it. Any failure leaves the process printing
// without a log file.
void start_log(const std::filesystem::path& path, const std::string& label);

// What escaped: the error's type and message and the call stack that led
// there, one frame per line.
struct Crash {
  std::string type;
  std::string message;
  std::string stack;
};

// The caller's word to the user: given the crash and the crash file's path
// (empty when it could not be written). Runs for escaped exceptions only,
// never inside a signal handler.
using OnCrash = std::function<void(const Crash&, const std::filesystem::path&)>;

// Installs the last-resort handler for this process, remembering the ones in
// place before: an exception nothing caught, and the fatal signals (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT). Either writes
// "crash-<component>-<YYYYMMDD-HHMMSS>.log" in `log_dir` (created when
// needed, a file of that name replaced), prints
// "[Quorvel] UNHANDLED EXCEPTION in <component>:" and the trace to standard
// error (and so to the console's log, when it has one), calls `on_crash`,
// and then hands over to the previous handler, which ends the process as it
// would have without us. An interrupt (SIGINT) is not a crash: nothing is
// written. Install once per process, from its main thread.
void install_handler(const std::filesystem::path& log_dir, const std::string& component = "app",
                     const std::string& version = "", OnCrash on_crash = {});

// The report written to the crash file for `crash`, stamped `time`
// ("YYYY-MM-DD HH:MM:SS").
std::string report_text(const std::string& component, const std::string& version, const std::string& time,
                        const Crash& crash);

// Reports an exception caught at the top of an event loop (where letting it
// go on would be undefined) as an escaped one: the same file, lines and
// callback, then the previous handler, which ends the process. Needs
// install_handler first; never returns.
[[noreturn]] void report_escaped(std::exception_ptr error);

}  // namespace quorvel::platform::crashlog
