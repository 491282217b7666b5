// The models-folder chooser through the real executable, with stand-in
// chooser programs on PATH: what the user picked, a cancel, and a system
// without a chooser.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(BrowseFolder, AnswersThePickedFolderACancelOrThatThereIsNoChooser) {
  struct Case {
    const char* name;
    const char* zenity;  // the stand-in's script, or none
    int status;
    std::string path;
  };
  const std::vector<Case> cases{
      {"picked", "#!/bin/sh\necho \"/home/me/My Models\"\n", 200, "/home/me/My Models"},
      {"cancelled", "#!/bin/sh\nexit 1\n", 200, ""},
      {"no chooser", nullptr, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path bin = home / "bin";
    fs::create_directories(bin);
    if (c.zenity) {
      write_text(bin / "zenity", c.zenity);
      fs::permissions(bin / "zenity", fs::perms::owner_all);
    }
    auto env = service_env(home, free_port());
    env["PATH"] = bin.string();
    const int port = std::stoi(env["QUORVEL_PORT"]);
    ServiceProcess service(QUORVEL_EXE, {"--server"}, env);
    ASSERT_TRUE(service.wait_ready(port)) << service.output();
    const HttpAnswer a = request(port, "POST", "/api/browse_folder", "", "{}");
    EXPECT_EQ(a.status, c.status) << a.body;
    const json body = json::parse(a.body, nullptr, false);
    EXPECT_EQ(body["path"], c.path) << a.body;
    if (c.status == 400) {
      EXPECT_TRUE(body["error"].is_string()) << a.body;
    }
  }
}

}  // namespace
}  // namespace quorvel::test
