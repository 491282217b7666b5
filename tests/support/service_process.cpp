/*
 * Runs the service executable as a child process whose console goes to a temporary log file, and
 * tracks when it ends. The constructor forks; before exec, the child points stdout and stderr at
 * the log and stdin at /dev/null, applies the optional address-space limit and changes its
 * environment. wait_ready polls /api/ping and gives up as soon as the child is seen to end.
 * wait_exit reaps the child and caches its exit code; interrupt and the destructor check that
 * cache, so they never signal a pid that has already been reaped.
 */
#include "support/service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/http_probe.h"
#include "support/temp_dir.h"

namespace quorvel::test {

std::map<std::string, std::string> service_env(const TempDir& home, int port) {
  // The constructor unsets variables whose value is empty, so the child inherits no host, backend
  // or config-home setting from the test's own environment.
  return {{"QUORVEL_HOME", (home / "data").string()},
          {"HOME", home.path().string()},
          {"QUORVEL_PORT", std::to_string(port)},
          {"QUORVEL_HOST", ""},
          {"QUORVEL_BACKEND", ""},
          {"XDG_CONFIG_HOME", ""}};
}

ServiceProcess::ServiceProcess(const std::string& exe, std::vector<std::string> args,
                               std::map<std::string, std::string> env, std::optional<std::uint64_t> address_space) {
  // mkstemp replaces the Xs in place, so the name must be a writable array; the final name is kept
  // for output() and for removal.
  char name[] = "/tmp/quorvel-service-log-XXXXXX";
  int log_fd = ::mkstemp(name);
  if (log_fd < 0) throw std::runtime_error("mkstemp failed");
  log_ = name;
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // Only the child runs this branch; if execv fails, _exit(127) ends it without running the
  // parent's destructors or atexit handlers.
  if (pid_ == 0) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    if (address_space) {
      rlimit limit{*address_space, *address_space};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    for (auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    // args is a by-value copy, so data() gives the writable char* execv expects; the list ends
    // with the null pointer execv requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
}

ServiceProcess::~ServiceProcess() {
  // A child that is already reaped has exit_code_ set and is skipped, so a reused pid is never
  // killed.
  if (!exit_code_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove(log_, ec);
}

bool ServiceProcess::wait_ready(int port, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // A zero-timeout wait_exit checks once for a dead child, so a crash ends the wait at once
    // instead of pinging a closed port until time-out.
    if (wait_exit(std::chrono::milliseconds(0))) return false;
    HttpAnswer a = request(port, "GET", "/api/ping");
    if (a.status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // A death by signal is reported as a shell would: SIGKILL (9) gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<int> ServiceProcess::interrupt() {
  // No signal goes to a process that is already reaped; the cached code comes straight back.
  if (!exit_code_) ::kill(pid_, SIGINT);
  return wait_exit();
}

std::string ServiceProcess::output() const { return read_text(log_); }

}  // namespace quorvel::test
