// The frame's request handling, in process, over routes made for the test.
#include "service/http_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "service/internal/local_access.h"
#include "support/http_probe.h"

namespace quorvel::service {
namespace {

using test::request;
using test::send_raw;

// A fresh server per test, bound to a free loopback port and serving on its own thread. The /api
// routes are local-only, and a /v1 area sends anything it does not match to the echo route.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto routes = std::make_shared<RouteTable>();
    register_internal_area(*routes);
    const Guard local = local_only();
    // Answers with the parsed body under "body"; the PostBodies cases show that an absent or
    // zero-length body reaches the route as an empty object.
    routes->post("/api/echo", local, [](const Request& req, Reply& reply) { reply.json(200, {{"body", req.body()}}); });
    // Throws on every call, so the frame must turn the exception into a generic 500 and keep
    // serving other requests.
    routes->post("/api/boom", local, [](const Request&, Reply&) -> void { throw std::runtime_error("route failed"); });
    // Matched on the path alone, with the query string handed to the route; plain get routes such
    // as /api/fast answer 404 when a query is added.
    routes->get_with_query("/api/chats", local, [](const Request& req, Reply& reply) {
      reply.json(200, {{"scope", req.param("scope")}, {"query", req.query()}});
    });
    // Holds its connection's thread until release_slow_ is set, and raises slow_started_ so the
    // test knows the handler is running. It captures this, so TearDown releases it before stopping
    // and joining.
    routes->get("/api/slow", local, [this](const Request&, Reply& reply) {
      slow_started_ = true;
      while (!release_slow_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      reply.json(200, {{"slow", true}});
    });
    routes->get("/api/fast", local, [](const Request&, Reply& reply) { reply.json(200, {{"fast", true}}); });
    // Reports method, full target and raw body text, so the public-area test can see which target
    // reached it and whether the body was read.
    const Route echo = [](const Request& req, Reply& reply) {
      reply.json(200, {{"public", req.method()}, {"target", req.target()}, {"body", req.raw_body()}});
    };
    // Per PublicApiGetsEverythingUnderV1, every method on /v1, /v1/, /v1?x=1 or deeper paths
    // reaches echo even with a foreign Host header, while /v1beta does not match. Only the
    // registered POST /v1/chat/completions sees its body; the fallback gets an empty raw body.
    Area public_api;
    public_api.prefix = "/v1";
    public_api.loose_paths = true;
    public_api.route_reads_body = true;
    public_api.unmatched = echo;
    routes->area(std::move(public_api));
    // Registered with an empty guard, unlike the local-only /api routes.
    routes->post("/v1/chat/completions", {}, echo);
    server_ = std::make_unique<HttpServer>(routes);
    port_ = test::free_port();
    // bind's result is treated as an error, so false means the port was bound.
    ASSERT_FALSE(server_->bind("127.0.0.1", port_));
    serving_ = std::thread([this] { server_->serve(); });
  }
  // The slow handler is released first so a blocked connection thread can finish, then the server
  // is stopped, and only then is the serving thread joined.
  void TearDown() override {
    release_slow_ = true;
    server_->stop();
    serving_.join();
  }

  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
  // Atomic because a connection thread writes or reads them while the test thread polls or sets
  // them.
  std::atomic<bool> slow_started_{false}, release_slow_{false};
};

TEST_F(FrameTest, PostBodies) {
  struct Case {
    std::string name, raw_tail;  // headers after the request line and Host, then the body
    int status;
    std::string wire;
  };
  // A missing or zero Content-Length gives an empty object, while a negative or non-numeric one
  // gives 400. A length of 99999999999 is refused with 413 from the header alone, with no body
  // sent.
  const std::vector<Case> cases = {
      {"object", "Content-Length: 8\r\n\r\n{\"a\": 1}", 200, R"({"body": {"a": 1}})"},
      {"no body", "Content-Length: 0\r\n\r\n", 200, R"({"body": {}})"},
      {"no length header", "\r\n", 200, R"({"body": {}})"},
      {"not json", "Content-Length: 5\r\n\r\nhello", 400, R"({"error": "request body is not valid JSON"})"},
      {"not an object", "Content-Length: 6\r\n\r\n[1, 2]", 400, R"({"error": "request body must be a JSON object"})"},
      {"negative length", "Content-Length: -1\r\n\r\n{}", 400, R"({"error": "invalid Content-Length"})"},
      {"length not a number", "Content-Length: ten\r\n\r\n{}", 400, R"({"error": "invalid Content-Length"})"},
      {"over the limit", "Content-Length: 99999999999\r\n\r\n", 413, R"({"error": "request body too large"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is sent raw so that malformed headers reach the parser unchanged.
    auto a = send_raw(port_, "POST /api/echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + c.raw_tail);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.wire);
  }
}

// POST routes match the exact path: a query string, or %65 standing in for the letter 'e', misses
// with 404. An Origin from another site is refused with 403 by the local guard.
TEST_F(FrameTest, PostIsMatchedExactlyAndGuardedBeforeTheBodyIsRead) {
  EXPECT_EQ(request(port_, "POST", "/api/echo?x=1", "", "{}").status, 404);
  EXPECT_EQ(request(port_, "POST", "/api/%65cho", "", "{}").status, 404);
  EXPECT_EQ(request(port_, "POST", "/api/echo", "Origin: http://evil.example\r\n", "{}").status, 403);
}

TEST_F(FrameTest, RouteErrorsBecomeA500AndTheServiceGoesOn) {
  auto a = request(port_, "POST", "/api/boom", "", "{}");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error": "internal error"})");
  EXPECT_EQ(request(port_, "GET", "/api/fast").status, 200);
}

TEST_F(FrameTest, QueryRoutesMatchThePathAndReadTheQuery) {
  auto a = request(port_, "GET", "/api/chats?scope=ombry%3Acoder&x=1");
  EXPECT_EQ(a.status, 200);
  // The scope parameter comes back percent-decoded, "%3A" becoming ":", while query() keeps the
  // raw query string.
  EXPECT_EQ(a.body, R"({"scope": "ombry:coder", "query": "scope=ombry%3Acoder&x=1"})");
  EXPECT_EQ(request(port_, "GET", "/api/fast?x=1").status, 404);
}

TEST_F(FrameTest, PublicApiGetsEverythingUnderV1) {
  for (const std::string target : {"/v1", "/v1?x=1", "/v1/", "/v1/models", "/v1/chat/completions"}) {
    for (const std::string method : {"GET", "OPTIONS", "POST"}) {
      auto a = request(port_, method, target, "Host: evil.example\r\n", method == "POST" ? "{}" : "");
      EXPECT_EQ(a.status, 200) << method << " " << target;
      const bool with_body = method == "POST" && target == "/v1/chat/completions";
      EXPECT_EQ(a.body, R"({"public": ")" + method + R"(", "target": ")" + target + R"(", "body": ")" +
                            (with_body ? "{}" : "") + R"("})");
    }
  }
  EXPECT_EQ(request(port_, "GET", "/v1beta").status, 404);
}

// All twelve fast answers are awaited before the slow handler is released. If connections shared
// one thread, these futures would never complete and the test would hang.
TEST_F(FrameTest, EachConnectionHasItsOwnThread) {
  auto slow = std::async(std::launch::async, [&] { return request(port_, "GET", "/api/slow"); });
  while (!slow_started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::future<test::HttpAnswer>> fast;
  for (int i = 0; i < 12; ++i)
    fast.push_back(std::async(std::launch::async, [&] { return request(port_, "GET", "/api/fast"); }));
  for (auto& f : fast) EXPECT_EQ(f.get().status, 200) << "answered while the slow request holds its thread";
  release_slow_ = true;
  EXPECT_EQ(slow.get().status, 200);
}

}  // namespace
}  // namespace quorvel::service
