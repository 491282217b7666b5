#include "platform/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace quorvel::platform {

namespace {
std::mutex& console_lock() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* f, std::string_view line) {
  std::string s(line);
  s += '\n';
  std::lock_guard lock(console_lock());
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}
}  // namespace

void print_line(std::string_view line) { write_line(stdout, line); }
void print_error_line(std::string_view line) { write_line(stderr, line); }

}  // namespace quorvel::platform
