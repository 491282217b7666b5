#pragma once
// The real executable started as the engine service for a test, on its own
// port and data folder, with its console captured.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::test {

class TempDir;

// The environment of a service under test: its own data folder and home
// under `home`, its own port, the default bind address and backend.
std::map<std::string, std::string> service_env(const TempDir& home, int port);

class ServiceProcess {
 public:
  // Starts `exe` with `args`; `env` is added to (or, for empty values,
  // removed from) this process's environment. With `address_space`, the
  // process may map at most that many bytes (RLIMIT_AS): a limit that,
  // unlike the process count, holds for root too.
  ServiceProcess(const std::string& exe, std::vector<std::string> args, std::map<std::string, std::string> env,
                 std::optional<std::uint64_t> address_space = std::nullopt);

  // The process id, for looking at it from outside.
  int pid() const { return pid_; }
  ~ServiceProcess();

  // Waits until `port` answers /api/ping (true) or the process ends (false).
  bool wait_ready(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the process to end; its exit code, or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends SIGINT and waits for the end.
  std::optional<int> interrupt();
  // What the process has printed so far (standard output and error).
  std::string output() const;

 private:
  int pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path log_;
};

}  // namespace quorvel::test
