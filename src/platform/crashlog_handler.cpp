// The crash handler. The exception path may allocate and take locks; the
// signal path runs on a broken process and keeps to fixed buffers and
// plain system calls.

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <string>
#include <system_error>
#include <typeinfo>

#include "platform/console.h"
#include "platform/crashlog.h"

namespace quorvel::platform::crashlog {

namespace fs = std::filesystem;

namespace {

// The position of a signal here is its index into Installed::previous, which is how the saved
// action for a signal is found again.
constexpr std::array<int, 5> FATAL_SIGNALS{SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The number of frames captured per trace, on both the exception path and the signal path.
constexpr int MAX_FRAMES = 64;

// The handler's settings, held in one function-local static that install_handler() fills and both
// reporting paths read.
struct Installed {
  fs::path log_dir;
  std::string component;
  std::string version;
  OnCrash on_crash;
  std::terminate_handler previous_terminate = nullptr;
  // One saved action per fatal signal, in FATAL_SIGNALS order.
  struct sigaction previous[FATAL_SIGNALS.size()] = {};
  // Filled at install so the signal path needs no allocation.
  char dir_c[4096] = {};
  // copy_text() cuts longer text to fit, and the signal path prints these cut copies.
  char component_c[64] = {};
  char version_c[64] = {};
  char runtime_c[128] = {};
};

Installed& installed() {
  static Installed s;
  return s;
}

// Set by whichever path reports first: an exception ends in abort(), whose
// SIGABRT must not be reported a second time.
std::atomic<bool> reported{false};

void format_time(std::time_t t, const char* format, char* out, std::size_t size) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // When the result does not fit, the output becomes the empty string instead of being left
  // undefined.
  if (std::strftime(out, size, format, &tm) == 0 && size) out[0] = '\0';
}

std::string runtime_line() {
  std::string line = "runtime:   C++";
#if defined(__GNUC__) && !defined(__clang__)
  line += " (GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
          std::to_string(__GNUC_PATCHLEVEL__);
#if defined(__GLIBCXX__)
  line += ", libstdc++ " + std::to_string(__GLIBCXX__);
#endif
  line += ")";
#endif
  return line;
}

std::string demangle(const char* name) {
  int status = 0;
  // With null buffers __cxa_demangle allocates the result with malloc, hence the free(). Status 0
  // means success; otherwise the raw name is kept.
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && readable ? readable : name;
  std::free(readable);
  return out;
}

// "binary(mangled+0x1f) [0x…]" with the mangled name made readable.
std::string readable_frame(const char* symbol) {
  // For example "app(_Z3foov+0x1f) [0x4011]" becomes "app(foo()+0x1f) [0x4011]". A frame with no
  // name between '(' and '+' is returned unchanged.
  std::string frame = symbol;
  const auto open = frame.find('(');
  const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return frame;
  const std::string mangled = frame.substr(open + 1, plus - open - 1);
  return frame.substr(0, open + 1) + demangle(mangled.c_str()) + frame.substr(plus);
}

std::string current_stack() {
  void* frames[MAX_FRAMES];
  const int n = backtrace(frames, MAX_FRAMES);
  // backtrace_symbols allocates one block for all the strings; when it returns null, each frame is
  // shown as "?".
  char** symbols = backtrace_symbols(frames, n);
  std::string stack;
  for (int i = 0; i < n; ++i) {
    stack += "  ";
    stack += symbols ? readable_frame(symbols[i]) : "?";
    stack += '\n';
  }
  std::free(symbols);
  return stack;
}

Crash describe(std::exception_ptr error) {
  Crash crash;
  try {
    // Rethrowing reveals the stored exception. A std::exception gives its dynamic type and
    // message; anything else gives only its type and an empty message.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    crash.type = demangle(typeid(e).name());
    crash.message = e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    crash.type = type ? demangle(type->name()) : "unknown exception";
  }
  // The stack is taken here, so it shows the reporting code's frames, not the point of the throw.
  crash.stack = current_stack();
  return crash;
}

std::string trace_of(const Crash& crash) {
  return crash.type + ": " + crash.message + "\n" + crash.stack;
}

// Writes the report; the file's path, or empty when it could not be written.
fs::path write_report(const Crash& crash) {
  try {
    const Installed& s = installed();
    char stamp[32];
    // The compact stamp names the file, and the longer local time goes inside the report.
    format_time(std::time(nullptr), "%Y%m%d-%H%M%S", stamp, sizeof stamp);
    const std::string time = local_time_text();
    std::error_code ec;
    fs::create_directories(s.log_dir, ec);
    // Two crashes of one component in the same second share this name, and the later one truncates
    // the earlier file.
    const fs::path path = s.log_dir / ("crash-" + s.component + "-" + stamp + ".log");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << report_text(s.component, s.version, time, crash);
    out.close();
    // Checking the stream after close() also catches a failed flush; an empty path tells callers
    // that nothing was written.
    return out ? path : fs::path();
  } catch (...) {
    return {};
  }
}

void report(const Crash& crash) {
  const fs::path path = write_report(crash);
  try {
    const Installed& s = installed();
    std::string trace = trace_of(crash);
    // The trace ends with the stack's last newline, which print_error_line would otherwise double.
    if (!trace.empty() && trace.back() == '\n') trace.pop_back();
    print_error_line("[Quorvel] UNHANDLED EXCEPTION in " + s.component + ":\n" + trace);
    if (!path.empty()) print_error_line("[Quorvel] crash report written to " + path.string());
  } catch (...) {
  }
  // A throwing callback is swallowed so that hand_over() still runs.
  try {
    if (installed().on_crash) installed().on_crash(crash, path);
  } catch (...) {
  }
}

[[noreturn]] void hand_over() {
  const std::terminate_handler previous = installed().previous_terminate;
  // A previous terminate handler normally does not return; abort() covers one that does.
  if (previous) previous();
  std::abort();
}

void on_terminate() {
  // Only the first report is written. When the previous handler aborts, the SIGABRT that follows
  // reaches on_signal with the flag already set and is only passed on.
  if (!reported.exchange(true)) {
    std::exception_ptr error = std::current_exception();
    Crash crash;
    if (error) {
      crash = describe(error);
    } else {
      // std::terminate can run with no active exception, for example through a direct call; there
      // is then only a stack to report.
      crash = {"std::terminate", "called without an active exception", current_stack()};
    }
    report(crash);
  }
  hand_over();
}

// Signal path: no allocation, no locks.
void put(int fd, const char* text) {
  // A descriptor of -1, when no file was opened or no tee is set, is skipped.
  if (fd < 0) return;
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    // A failed or zero-length write ends the output instead of retrying.
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void on_signal(int sig, siginfo_t* info, void*) {
  std::size_t index = 0;
  while (index < FATAL_SIGNALS.size() && FATAL_SIGNALS[index] != sig) ++index;
  if (!reported.exchange(true) && index < FATAL_SIGNALS.size()) {
    const Installed& s = installed();
    const std::time_t now = std::time(nullptr);
    // The buffers live on the stack; path leaves room for the 4096-byte folder plus the file name,
    // which follows write_report's pattern.
    char stamp[32], time[32], path[4300], head[512], message[160];
    format_time(now, "%Y%m%d-%H%M%S", stamp, sizeof stamp);
    format_time(now, "%Y-%m-%d %H:%M:%S", time, sizeof time);
    std::snprintf(message, sizeof message, "%s (signal %d) at address %p", strsignal(sig), sig,
                  info ? info->si_addr : nullptr);
    std::snprintf(path, sizeof path, "%s/crash-%s-%s.log", s.dir_c, s.component_c, stamp);
    ::mkdir(s.dir_c, 0755);
    // If the file cannot be opened, file stays -1. The trace still goes to standard error and the
    // tee, but the "written to" line is left out.
    const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::snprintf(head, sizeof head,
                  "Quorvel Inference crash report\ncomponent: %s\nversion:   %s\ntime:      %s\n%s\n\n",
                  s.component_c, s.version_c, time, s.runtime_c);
    put(file, head);
    // sigabbrev_np gives the name without its "SIG" prefix, such as "SEGV", or null for an unknown
    // number.
    const char* name = sigabbrev_np(sig);
    char line[256];
    std::snprintf(line, sizeof line, "SIG%s: %s\n", name ? name : "?", message);
    void* frames[MAX_FRAMES];
    const int n = backtrace(frames, MAX_FRAMES);
    put(file, line);
    if (file >= 0) backtrace_symbols_fd(frames, n, file);
    if (file >= 0) ::close(file);
    // The same header, trace and path go to standard error and to the tee file;
    // console_tee_descriptor() reads an atomic and takes no lock.
    for (int fd : {STDERR_FILENO, console_tee_descriptor()}) {
      put(fd, "[Quorvel] UNHANDLED EXCEPTION in ");
      put(fd, s.component_c);
      put(fd, ":\n");
      put(fd, line);
      backtrace_symbols_fd(frames, n, fd);
      if (file >= 0) {
        put(fd, "[Quorvel] crash report written to ");
        put(fd, path);
        put(fd, "\n");
      }
    }
  }
  // The previous handler (the default one: a core and the signal's exit
  // status) takes it from here: once this handler returns, the re-raised
  // signal, or the faulting instruction again, meets it.
  if (index < FATAL_SIGNALS.size()) sigaction(sig, &installed().previous[index], nullptr);
  // The handled signal stays blocked while this handler runs (no SA_NODEFER), so the raised copy
  // is delivered only after the handler returns.
  raise(sig);
}

void copy_text(char* out, std::size_t size, const std::string& text) {
  // snprintf always ends the text with a NUL within `size`, cutting longer text.
  std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

std::string report_text(const std::string& component, const std::string& version, const std::string& time,
                        const Crash& crash) {
  // Uses the same header layout as the signal path's, but calls runtime_line() instead of using
  // the copy made at install.
  std::string text = "Quorvel Inference crash report\n";
  text += "component: " + component + "\n";
  text += "version:   " + version + "\n";
  text += "time:      " + time + "\n";
  text += runtime_line() + "\n";
  text += "\n";
  text += trace_of(crash);
  return text;
}

void install_handler(const fs::path& log_dir, const std::string& component, const std::string& version,
                     OnCrash on_crash) {
  try {
    Installed& s = installed();
    s.log_dir = log_dir;
    s.component = component;
    s.version = version;
    s.on_crash = std::move(on_crash);
    // These C copies let the signal path build its texts without touching std::string.
    copy_text(s.dir_c, sizeof s.dir_c, log_dir.string());
    copy_text(s.component_c, sizeof s.component_c, component);
    copy_text(s.version_c, sizeof s.version_c, version);
    copy_text(s.runtime_c, sizeof s.runtime_c, runtime_line());
    // The first backtrace loads the unwinder; do it now, not in a signal.
    void* warm[1];
    backtrace(warm, 1);
    // Installed again (a new folder or callback): the handlers that were
    // there before the first install stay the ones handed over to.
    static bool once = false;
    // Later calls update only the folder, names and callback. Repeating set_terminate and
    // sigaction would save this module's own handlers as the previous ones.
    if (once) return;
    once = true;
    s.previous_terminate = std::set_terminate(on_terminate);

    // A crash by stack overflow needs a stack of its own to be reported on.
    static char alternate_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alternate_stack;
    ss.ss_size = sizeof alternate_stack;
    // The alternate stack is set per thread, so only the installing thread gets it.
    sigaltstack(&ss, nullptr);
    struct sigaction action{};
    action.sa_sigaction = on_signal;
    // SA_SIGINFO selects the three-argument handler, which receives the fault address; SA_ONSTACK
    // runs that handler on the alternate stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < FATAL_SIGNALS.size(); ++i) sigaction(FATAL_SIGNALS[i], &action, &s.previous[i]);
  } catch (...) {
  }
}

void report_escaped(std::exception_ptr error) {
  // Shares the reported flag with on_terminate and on_signal, so a crash is never reported twice;
  // hand_over() ends the process either way.
  if (!reported.exchange(true)) report(describe(error));
  hand_over();
}

}  // namespace quorvel::platform::crashlog
