// The self-check as users and scripts meet it: `quorvel --preflight`, the
// engine's start-up lines and GET /api/preflight.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process_run.h"
#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Outcome of one self-check run; code stays empty when run_process reports a negative exit code.
struct Finished {
  std::optional<int> code;
  std::string output;
};

// The self-check run as another program runs it. With "--json", only its
// standard output is kept: the report must be the whole of it, whatever the
// store printed on the way (a settings file set aside).
Finished preflight(const std::map<std::string, std::string>& env, std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--preflight"};
  args.insert(args.end(), extra.begin(), extra.end());
  Finished r;
  if (std::find(extra.begin(), extra.end(), "--json") != extra.end()) {
    // Builds an env command line: empty values become "-u NAME" options, and the rest become
    // NAME=value assignments placed after every option. For example {A="", B="x"} gives env -u A
    // B=x <exe> --preflight --json.
    std::vector<std::string> command{"env"}, assignments;
    for (const auto& [name, value] : env) {
      if (value.empty()) command.insert(command.end(), {"-u", name});  // env takes options first
      else assignments.push_back(name + "=" + value);
    }
    command.insert(command.end(), assignments.begin(), assignments.end());
    command.push_back(QUORVEL_EXE);
    command.insert(command.end(), args.begin(), args.end());
    // Sixty seconds bounds a self-check that hangs.
    const platform::ProcessResult run = platform::run_process(command, std::chrono::seconds(60));
    if (run.exit_code >= 0) r.code = run.exit_code;
    r.output = run.output;
    return r;
  }
  // Without --json the run goes through ServiceProcess, and the text-report checks search its
  // output().
  ServiceProcess p(QUORVEL_EXE, args, env);
  r.code = p.wait_exit(std::chrono::seconds(60));
  r.output = p.output();
  return r;
}

// Parses without throwing: output that is not JSON gives a discarded value, which the fault test
// checks for.
json report_in(const std::string& output) { return json::parse(output, nullptr, false); }

// Returns null when no check has the id; the engine test relies on this to show that the port
// check is left out.
json check_of(const json& result, const std::string& id) {
  for (const json& c : result["checks"])
    if (c["id"] == id) return c;
  return nullptr;
}

// A data folder that passes: a model, a key, nothing odd.
void healthy(const TempDir& home) {
  fs::create_directories(home / "data" / "models");
  write_text(home / "data" / "models" / "tiny.gguf", "GGUF");
  write_text(home / "data" / "config.json", R"({"api_token": "qv-very-secret-token"})");
}

// Another program listening on a loopback port.
class Listener {
 public:
  // Binds loopback with port 0 (sin_port is left zero by addr{}), so the system picks a free port;
  // getsockname reads back which one.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The port is released when the Listener goes out of scope, at the end of each case.
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PreflightRole, PrintsTheReportAndExitsZeroWhenNothingFailed) {
  TempDir home;
  healthy(home);
  const int port = free_port();
  const Finished as_json = preflight(service_env(home, port), {"--json"});
  ASSERT_EQ(as_json.code, 0) << as_json.output;
  const json result = report_in(as_json.output);
  // The first character must open the object: nothing may be printed ahead of the report on
  // standard output.
  ASSERT_EQ(as_json.output.front(), '{') << as_json.output;
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["failed"], 0);
  std::vector<std::string> ids;
  for (const json& c : result["checks"]) ids.push_back(c["id"]);
  // The full list of check ids in report order; adding or moving a check changes this.
  EXPECT_EQ(ids, (std::vector<std::string>{"runtime", "install", "data_dir", "config", "logs", "backend", "templates",
                                           "models", "memory", "offload", "api", "bind", "port"}));
  EXPECT_EQ(check_of(result, "port")["detail"], std::to_string(port) + " is free");
  // The single 4-byte model rounds to 0.0 GB.
  EXPECT_EQ(check_of(result, "models")["detail"], (home / "data" / "models").string() + " - 1 model(s), 0.0 GB");
  EXPECT_EQ(check_of(result, "api")["detail"], "key present, required");
  // rfind(prefix, 0) == 0 is a starts-with test: it only looks for the prefix at position 0.
  EXPECT_EQ(check_of(result, "runtime")["detail"].get<std::string>().rfind("CPU edition | ", 0), 0u);
  EXPECT_NE(as_json.output.find("\n  \"ok\": true"), std::string::npos) << "indented by two spaces";
  // The key written by healthy() must not appear anywhere in the report.
  EXPECT_EQ(as_json.output.find("qv-very-secret-token"), std::string::npos);
  // The run itself creates the logs folder inside the data folder.
  EXPECT_TRUE(fs::is_directory(home / "data" / "logs"));

  // Same data folder and port, now asking for the text report.
  const Finished as_text = preflight(service_env(home, port));
  ASSERT_EQ(as_text.code, 0) << as_text.output;
  EXPECT_EQ(as_text.output.rfind("Quorvel Inference - preflight\n", 0), 0u) << as_text.output;
  EXPECT_NE(as_text.output.find("[OK  ] Network port: " + std::to_string(port) + " is free\n"), std::string::npos);
  EXPECT_NE(as_text.output.find("\n\nAll checks passed.\n"), std::string::npos) << as_text.output;
}

TEST(PreflightRole, EachFaultIsNamedWithItsRemedyAndExitsOne) {
  struct Case {
    std::string name;
    std::string check, detail_start, fix_start;
  };
  // {data} and {port} in the expected text are filled in for each case by fill() below.
  const std::vector<Case> cases{
      {"broken settings", "config", "{data}/config.json - ", "Your settings file is unreadable"},
      {"data folder is a file", "data_dir", "{data} - ", "Quorvel can't create its data folder"},
      {"port taken", "port", "{port} is in use by another program", "Something else is using port {port}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    healthy(home);
    // Made for every case so that its port is held open; only the port-taken case points the
    // self-check at it.
    Listener other;
    int port = free_port();
    // A settings file that does not parse is set aside by the first run.
    auto arrange = [&] {
      if (c.name == "broken settings") write_text(home / "data" / "config.json", "{\"api_token\": ");
      if (c.name == "data folder is a file") {
        fs::remove_all(home / "data");
        write_text(home / "data", "not a folder");
      }
      // The self-check then targets the port that the Listener already holds.
      if (c.name == "port taken") port = other.port();
    };
    arrange();
    // Replaces the first occurrence of each placeholder, e.g. "{port} is in use" with port 41000
    // becomes "41000 is in use".
    auto fill = [&](std::string s) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{data}", (home / "data").string()},
                                {"{port}", std::to_string(port)}})
        if (auto at = s.find(key); at != std::string::npos) s.replace(at, key.size(), value);
      return s;
    };

    const Finished run = preflight(service_env(home, port), {"--json"});
    EXPECT_EQ(run.code, 1) << run.output;
    const json result = report_in(run.output);
    ASSERT_FALSE(result.is_discarded()) << run.output;
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["status"], "fail");
    const json check = check_of(result, c.check);
    EXPECT_EQ(check["status"], "fail") << check.dump();
    EXPECT_EQ(check["detail"].get<std::string>().rfind(fill(c.detail_start), 0), 0u) << check.dump();
    EXPECT_EQ(check["fix"].get<std::string>().rfind(fill(c.fix_start), 0), 0u) << check.dump();
    EXPECT_EQ(result["checks"].back()["id"], "port") << "every check still runs";

    // Arranged again because the first run may have changed the folder, as it does when it sets
    // the settings file aside.
    arrange();
    const Finished text = preflight(service_env(home, port));
    EXPECT_EQ(text.code, 1);
    EXPECT_NE(text.output.find("[FAIL] "), std::string::npos) << text.output;
  }
}

TEST(PreflightRole, TheEngineReportsWhatIsWrongAtStartAndOnRequest) {
  TempDir home;
  healthy(home);
  // Asking for 20 GPU layers on the CPU edition produces the offload warning checked below.
  write_text(home / "data" / "config.json", R"({"gpu_layers": 20})");
  const int port = free_port();
  // Run as the engine service, which runs the self-check at start and prints only the checks that
  // are not ok.
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  const std::string out = service.output();
  // The warning's fix follows on a second line, indented under the same prefix.
  EXPECT_NE(out.find("[Quorvel] WARN: GPU offload \u2014 20 layer(s) on GPU - but this is the CPU edition\n"
                     "[Quorvel]       The CPU build has no GPU support compiled in"),
            std::string::npos)
      << out;
  // No OK lines appear at start: only checks that warn or fail are printed.
  EXPECT_EQ(out.find("[Quorvel] OK:"), std::string::npos) << out;
  EXPECT_EQ(out.find("Network port"), std::string::npos) << "the service holds the port itself";

  // The same report is served over HTTP while the service runs.
  const HttpAnswer answer = request(port, "GET", "/api/preflight");
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json result = json::parse(answer.body);
  EXPECT_EQ(result["warned"].get<int>() >= 1, true);
  EXPECT_EQ(check_of(result, "offload")["status"], "warn");
  // Inside the service the port check is left out, so check_of finds nothing.
  EXPECT_TRUE(check_of(result, "port").is_null());
  EXPECT_EQ(check_of(result, "api")["detail"], "key present, required") << "the service made its key at start";

  // The self-check run beside it sees the engine on its port, not a stranger.
  const Finished run = preflight(service_env(home, port), {"--json"});
  const json beside = report_in(run.output);
  EXPECT_EQ(check_of(beside, "port")["status"], "ok");
  // The detail names the engine already listening, rather than reporting the port as taken.
  EXPECT_EQ(check_of(beside, "port")["detail"], std::to_string(port) + " - Quorvel v0.9.2 already running");
}

}  // namespace
}  // namespace quorvel::test
