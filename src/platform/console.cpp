/*
 * Serializes whole-line writes to the standard streams behind one process-wide mutex and can copy
 * every line into an appended log file. write_line() is the single path for printed lines. The tee
 * file is swapped under the same lock, while its descriptor is kept in an atomic so code that
 * cannot lock can still write to it.
 */
#include "platform/console.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace quorvel::platform {

namespace {
std::mutex& console_lock() {
  static std::mutex m;
  return m;
}

std::FILE* tee_file = nullptr;  // guarded by console_lock
std::atomic<int> tee_fd{-1};
std::atomic<bool> output_reserved{false};

void put(std::FILE* f, const std::string& s) {
  if (!f) return;
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
  // Clearing the error flag lets a stream that failed once be tried again on the next line instead
  // of staying failed.
  std::clearerr(f);
}

void write_line(std::FILE* f, std::string_view line) {
  std::string s(line);
  s += '\n';
  std::lock_guard lock(console_lock());
  put(f, s);
  put(tee_file, s);
}
}  // namespace

void print_line(std::string_view line) { write_line(output_reserved ? stderr : stdout, line); }
void print_error_line(std::string_view line) { write_line(stderr, line); }

void reserve_standard_output() { output_reserved = true; }

void print_document(std::string_view text) { write_line(stdout, text); }

bool tee_console_to(const std::filesystem::path& path) {
  // "a" appends, and the glibc "e" flag opens the file close-on-exec, so spawned children do not
  // inherit it.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return false;
  std::lock_guard lock(console_lock());
  // The old tee file is closed under the lock, so no write can be in flight on it.
  if (tee_file) std::fclose(tee_file);
  tee_file = f;
  tee_fd = fileno(f);
  return true;
}

void write_to_tee(std::string_view text) {
  std::lock_guard lock(console_lock());
  put(tee_file, std::string(text));
}

int console_tee_descriptor() { return tee_fd; }

}  // namespace quorvel::platform
