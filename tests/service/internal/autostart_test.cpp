// Starting at sign-in, through the real executable: from the build folder
// there is nothing to register; an installed copy registers itself and
// repairs an entry left by an installation elsewhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

json call(int port, const std::string& method, const std::string& body = "") {
  return json::parse(request(port, method, "/api/autostart", "", body).body, nullptr, false);
}

fs::path entry_file(const TempDir& home) { return home / ".config" / "autostart" / "QuorvelInference.desktop"; }

TEST(AutostartRoutes, ARunFromTheBuildFolderHasNothingToRegister) {
  TempDir home;
  const int port = free_port();
  ServiceProcess service(QUORVEL_EXE, {"--server"}, service_env(home, port));
  ASSERT_TRUE(service.wait_ready(port)) << service.output();
  EXPECT_EQ(call(port, "GET"), json::parse(R"({"available": false, "enabled": false})"));
  EXPECT_EQ(call(port, "POST", R"({"enabled": true})"), json::parse(R"({"available": false, "enabled": false})"));
  EXPECT_FALSE(fs::exists(entry_file(home)));
}

TEST(AutostartRoutes, AnInstalledCopyRepairsAnEntryLeftElsewhereAndSwitchesItsOwn) {
  TempDir home;
  const fs::path installed = home / "opt" / "quorvel";
  fs::create_directories(installed.parent_path());
  fs::copy_file(QUORVEL_EXE, installed);
  fs::permissions(installed, fs::perms::owner_all);
  fs::create_directories(entry_file(home).parent_path());
  write_text(entry_file(home), "[Desktop Entry]\nType=Application\nExec=\"/old/place/quorvel\" --tray\n");

  const int port = free_port();
  {
    ServiceProcess service(installed.string(), {"--server"}, service_env(home, port));
    ASSERT_TRUE(service.wait_ready(port)) << service.output();
    EXPECT_NE(service.output().find("[Quorvel] autostart repaired: was \"\"/old/place/quorvel\" --tray\", now \"\"" +
                                    installed.string() + "\" --tray\""),
              std::string::npos)
        << service.output();
    EXPECT_NE(read_text(entry_file(home)).find("\nExec=\"" + installed.string() + "\" --tray\n"), std::string::npos);
    EXPECT_EQ(call(port, "GET"), json::parse(R"({"available": true, "enabled": true})"));
    EXPECT_EQ(call(port, "POST", R"({"enabled": false})"), json::parse(R"({"available": true, "enabled": false})"));
    EXPECT_FALSE(fs::exists(entry_file(home)));
  }
  // Switched off, it stays off: repair never switches it on.
  ServiceProcess again(installed.string(), {"--server"}, service_env(home, port));
  ASSERT_TRUE(again.wait_ready(port)) << again.output();
  EXPECT_EQ(again.output().find("autostart"), std::string::npos) << again.output();
  EXPECT_FALSE(fs::exists(entry_file(home)));
}

}  // namespace
}  // namespace quorvel::test
