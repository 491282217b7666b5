// The engine as the service builds it at start-up, through the real executable.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

// The config points the models folder at a path with a space in it. The log must show the default
// role's backend ready before the listening line, and echo that folder.
TEST(EngineAtStart, DefaultRoleBackendIsReadyBeforeTheServiceListens) {
  TempDir home;
  std::filesystem::create_directories(home / "data");
  const std::filesystem::path models = home / "my models";
  write_text(home / "data" / "config.json", "{\"models_dir\": \"" + models.string() + "\"}");
  const int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  const std::string out = service.output();
  const auto ready = out.find("[Quorvel] Backend ready (default): compat\n");
  ASSERT_NE(ready, std::string::npos) << out;
  EXPECT_LT(ready, out.find("[Quorvel Inference] Listening on")) << out;
  EXPECT_NE(out.find("[Quorvel Inference] Models directory: " + models.string() + "\n"), std::string::npos) << out;
}

// An unknown QUORVEL_BACKEND still lets the service come up and listen. The log carries a
// stub-mode warning with the same backend message the engine reports in its own tests.
TEST(EngineAtStart, BackendThatCannotStartLeavesTheServiceRunning) {
  TempDir home;
  const int port = free_port();
  auto env = service_env(home, port);
  env["QUORVEL_BACKEND"] = "nonsense";
  ServiceProcess service(QUORVEL_EXE, {"--server"}, env);
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  EXPECT_NE(service.output().find("[Quorvel] WARNING: backend init failed (unknown backend 'nonsense' \u2014 use "
                                  "'native' or 'compat') \u2014 STUB mode"),
            std::string::npos)
      << service.output();
}

}  // namespace
}  // namespace quorvel::test
