/*
 * Reads and changes the process environment and asks the system where the home folder and the
 * running executable are. It uses Linux's /proc for the executable and the CPU affinity mask for
 * the processor count.
 */
#include "platform/environment.h"

#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace quorvel::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// The final argument 1 makes setenv overwrite an existing value.
void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::filesystem::path home_dir() {
  if (auto h = get_env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  // The last fallback, used when neither $HOME nor the password entry names a folder.
  return std::filesystem::current_path();
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

bool running_packaged() {
  const std::filesystem::path exe = executable_path();
  const auto rel = exe.lexically_relative(std::filesystem::path(QUORVEL_BINARY_DIR));
  // An unknown executable counts as packaged. With build folder "/src/build", "/src/build/bin/app"
  // gives "bin/app" (not packaged), while "/usr/bin/app" gives a path starting with ".."
  // (packaged); an empty result means no relative path exists.
  return exe.empty() || rel.empty() || *rel.begin() == "..";
}

unsigned logical_processors() {
  cpu_set_t set;
  // The affinity mask counts only the CPUs this process may run on, which can be fewer than the
  // machine has; hardware_concurrency() may itself return 0.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace quorvel::platform
