// The service's whole route table, served in this process: every route
// stands behind its API's guard, so a route added without one is caught
// here and not by a web page that reaches it.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>

#include "engine/quorvel_engine.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "runtime/compat.h"
#include "service/server.h"
#include "support/http_probe.h"
#include "support/temp_dir.h"

namespace quorvel::service {
namespace {

using test::request;

class RouteGuards : public ::testing::Test {
 protected:
  // QUORVEL_HOME is set before store::load() so the store works under the temporary home; the
  // engine uses the compat backend, with its cache there and one thread of each kind.
  void SetUp() override {
    platform::set_env("QUORVEL_HOME", (home_ / "data").string());
    store::load();
    cache_ = std::make_unique<runtime::compat::CompatCache>(home_ / "data", "guards-test");
    engine::EngineOptions options;
    options.backend = "compat";
    options.threads = runtime::hardware::ThreadCounts{1, 1, 1};
    options.compat = cache_.get();
    engine_ = std::make_unique<engine::QuorvelEngine>(options);
    values_.version = "9.9.9";
    routes_ = build_routes(ServiceContext{*engine_, values_, token_});
    server_ = std::make_unique<HttpServer>(routes_);
    port_ = test::free_port();
    // The assertion expects bind to answer false when it succeeds; serve then runs on its own
    // thread until TearDown stops it.
    ASSERT_FALSE(server_->bind("127.0.0.1", port_));
    serving_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    // stop comes before join so that serve returns, and the variable is unset so later tests do
    // not see this home.
    server_->stop();
    serving_.join();
    platform::unset_env("QUORVEL_HOME");
  }

  test::TempDir home_;
  std::unique_ptr<runtime::compat::CompatCache> cache_;
  std::unique_ptr<engine::QuorvelEngine> engine_;
  ServiceValues values_;
  api_v1::ApiToken token_;
  std::shared_ptr<RouteTable> routes_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(RouteGuards, EveryRouteStandsBehindItsApisGuard) {
  // These four paths answer anyone. Any other /api/ path must refuse a foreign Origin with 403 and
  // a fixed body. Every remaining path must answer 401 while still sending the CORS header "*".
  const std::set<std::string> open = {"/", "/index.html", "/v1", "/v1/health"};
  int internal = 0, public_api = 0;
  for (const std::string method : {"GET", "POST"}) {
    for (const std::string& path : routes_->paths(method)) {
      SCOPED_TRACE(method + " " + path);
      const std::string body = method == "POST" ? "{}" : "";
      if (path.rfind("/api/", 0) == 0) {
        ++internal;
        const auto a = request(port_, method, path, "Origin: http://evil.example\r\n", body);
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, R"({"error": "forbidden"})");
      } else if (!open.count(path)) {
        ++public_api;
        const auto a = request(port_, method, path, "Origin: http://evil.example\r\n", body);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.headers.at("access-control-allow-origin"), "*");
      } else {
        EXPECT_EQ(request(port_, method, path, "Origin: http://evil.example\r\n", body).status, 200);
      }
    }
  }
  // Both counts must be above zero, so a table listing no paths of either kind fails instead of
  // passing with nothing checked.
  EXPECT_GT(internal, 0);
  EXPECT_GT(public_api, 0);
}

}  // namespace
}  // namespace quorvel::service
