// Streamed answers of the frame, in process, over routes made for the test.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include "chunked_body.h"
#include "support/open_connection.h"
#include "service/http_frame.h"
#include "support/http_probe.h"

namespace quorvel::service {
namespace {

using test::dechunk;
using test::OpenConnection;

// What the route saw of a client that went away mid-answer.
struct GoneReport {
  // Each field starts at the value the test rejects, so a step the route never reaches shows up as
  // a failure.
  bool first_write_ok = false;
  bool noticed = false;          // a write answered false
  bool present_after = true;     // client_present() after that
  bool later_write_ok = true;    // a write after that
};

class StreamReply : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service ignores SIGPIPE; so must this process, or a write to a
    // client that has gone would end the test.
    std::signal(SIGPIPE, SIG_IGN);
  }

  // The routes are built fresh for each test. The two that wait on client_closed_ hold their
  // stream until the test has closed its connection, so what the server notices is checked in
  // order.
  void SetUp() override {
    auto routes = std::make_shared<RouteTable>();
    routes->get("/api/pieces", {}, [](const Request&, Reply& reply) {
      reply.stream(200, "application/x-ndjson", [](ChunkWriter& out) {
        // The empty piece in the middle must not end the body, since a zero-length chunk is the
        // chunked terminator; all three lines are expected.
        for (const char* piece : {"one\n", "two\n", "", "three\n"}) out.write(piece);
      });
    });
    routes->get("/api/until-gone", {}, [this](const Request&, Reply& reply) {
      reply.stream(200, "text/plain", [this](ChunkWriter& out) {
        GoneReport r;
        r.first_write_ok = out.write("first\n");
        // After the test has closed the connection, writing is retried up to 1000 times 5 ms
        // apart, about five seconds, because the close may only show on a later write.
        client_closed_.get_future().wait();
        for (int i = 0; i < 1000 && !r.noticed; ++i) {
          r.noticed = !out.write("more\n");
          if (!r.noticed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Once a write has failed, client_present() must report the client gone, and any further
        // write must fail as well.
        r.present_after = out.client_present();
        r.later_write_ok = out.write("after\n");
        gone_report_.set_value(r);
      });
    });
    routes->get("/api/asks-until-gone", {}, [this](const Request&, Reply& reply) {
      reply.stream(200, "text/plain", [this](ChunkWriter& out) {
        // Asked before "first" is written, while the client is surely connected, so true is
        // expected; after the close it is polled without writing.
        const bool there_before = out.still_there();  // asked before the client can have left
        out.write("first\n");
        client_closed_.get_future().wait();
        bool noticed = false;
        for (int i = 0; i < 1000 && !noticed; ++i) {
          noticed = !out.still_there();
          if (!noticed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The three conditions fold into one flag, so the test only learns whether all of them
        // held.
        asked_report_.set_value(there_before && noticed && !out.client_present());
      });
    });
    routes->get("/api/throws", {}, [](const Request&, Reply& reply) {
      reply.stream(200, "text/plain", [](ChunkWriter& out) {
        out.write("partial\n");
        // The throw comes after a piece was sent: the status stays 200 and the piece arrives, but
        // the body never gets its final chunk.
        throw std::runtime_error("stream failed");
      });
    });
    server_ = std::make_unique<HttpServer>(routes);
    port_ = test::free_port();
    ASSERT_FALSE(server_->bind("127.0.0.1", port_));
    serving_ = std::thread([this] { server_->serve(); });
  }

  void TearDown() override {
    server_->stop();
    serving_.join();
  }

  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
  std::promise<void> client_closed_;
  std::promise<GoneReport> gone_report_;
  std::promise<bool> asked_report_;
};

TEST_F(StreamReply, ChunkedForHttp11AndCloseDelimitedForHttp10) {
  test::HttpAnswer a = test::request(port_, "GET", "/api/pieces");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/x-ndjson");
  EXPECT_EQ(a.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(a.headers.count("content-length"), 0u);
  EXPECT_EQ(dechunk(a.body), "one\ntwo\nthree\n") << a.body;

  // An HTTP/1.0 client cannot read chunked encoding, so the same stream must come as a raw body
  // ended by the close, with no length or transfer-encoding header.
  a = test::send_raw(port_, "GET /api/pieces HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(a.headers.count("content-length"), 0u);
  EXPECT_EQ(a.body, "one\ntwo\nthree\n");
}

TEST_F(StreamReply, ClientThatGoesAwayIsNoticedAndNotWrittenToAgain) {
  OpenConnection c(port_, "GET /api/until-gone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(c.read_until("first\n")) << c.received();
  c.close();
  // The route only writes again after this point, so those writes meet a closed connection.
  client_closed_.set_value();

  auto report = gone_report_.get_future();
  ASSERT_EQ(report.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  GoneReport r = report.get();
  EXPECT_TRUE(r.first_write_ok);
  EXPECT_TRUE(r.noticed);
  EXPECT_FALSE(r.present_after);
  EXPECT_FALSE(r.later_write_ok);
  EXPECT_EQ(test::request(port_, "GET", "/api/pieces").status, 200) << "the server keeps serving";
}

TEST_F(StreamReply, AClientThatGoesAwayIsNoticedWithoutWritingToIt) {
  OpenConnection c(port_, "GET /api/asks-until-gone HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(c.read_until("first\n")) << c.received();
  c.close();
  client_closed_.set_value();

  auto report = asked_report_.get_future();
  ASSERT_EQ(report.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(report.get());
}

TEST_F(StreamReply, FailureMidStreamCutsTheAnswerShort) {
  test::HttpAnswer a = test::request(port_, "GET", "/api/throws");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("partial\n"), std::string::npos) << a.body;
  EXPECT_EQ(dechunk(a.body), std::nullopt) << "no final chunk: " << a.body;
  // A whole answer afterwards shows the failed stream left the server serving.
  EXPECT_EQ(dechunk(test::request(port_, "GET", "/api/pieces").body), "one\ntwo\nthree\n");
}

}  // namespace
}  // namespace quorvel::service
