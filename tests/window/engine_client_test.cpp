/*
 * Tests the window's Engine client against FakeEngine, a loopback HTTP server that the test drives
 * piece by piece, and against a port where nothing listens. The streaming tests check that
 * generate passes each complete JSON-object line to the chunk callback once, then ends with
 * exactly one of done or error. The request tests check that get, post and ping turn any reply
 * body into a JSON value and report whether the engine is reachable. The last test reads the raw
 * requests the fake recorded. Every wait uses QTest::qWaitFor, which runs the event loop so that
 * sockets and replies make progress on the test's own thread.
 */
#include "window/engine_client.h"

#include "window/fake_engine.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QNetworkReply>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <optional>
#include <vector>

namespace quorvel::window {
namespace {

// A loopback address nobody listens on.
QString refused_base() {
  // Binding to port 0 lets the system pick a free port; once the probe closes, nothing in this
  // process listens there, so a connection to it is refused.
  QTcpServer probe;
  probe.listen(QHostAddress::LocalHost);
  const auto port = probe.serverPort();
  probe.close();
  return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

// What a generation delivered.
struct StreamLog {
  std::vector<QJsonObject> chunks;
  std::optional<bool> done;  // on_done's "aborted"
  bool error = false;
  // True once either end callback has run; the tests wait on this and then check that nothing else
  // follows.
  bool ended() const { return done.has_value() || error; }
};

// The callbacks capture log by reference, so log must outlive the reply; each test keeps it alive
// until it has seen the end.
QNetworkReply* start(Engine& engine, StreamLog& log) {
  return engine.generate(
      QJsonObject{{"prompt", "hi"}}, [&log](const QJsonObject& c) { log.chunks.push_back(c); },
      [&log](bool aborted) { log.done = aborted; }, [&log] { log.error = true; });
}

// A chunk with no "token" field adds an empty string, so a stray delivery still shows up in the
// comparison.
QStringList tokens(const StreamLog& log) {
  QStringList t;
  for (const auto& c : log.chunks) t << c.value("token").toString();
  return t;
}

TEST(EngineStream, DeliversEachLineAsItArrives) {
  QPointer<QTcpSocket> socket;
  // The handler keeps the socket so the test can send more pieces after the head; QPointer turns
  // null if Qt deletes the socket. The first write stops partway through an object, so no chunk
  // may be delivered yet.
  test::FakeEngine fake([&](QTcpSocket* s, const QByteArray&) {
    socket = s;
    s->write(test::FakeEngine::head(200) + "{\"token\":\"a\"");
  });
  Engine engine(fake.base());
  StreamLog log;
  start(engine, log);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !socket.isNull(); }, 5000));

  // A line cut in two, then a two-byte character cut between its bytes:
  // each is delivered once, whole, as soon as its line is complete.
  const QByteArray pieces[] = {"}\n{\"token\":\"\xC3", "\xA9\"}\nnot json\n\n[1]\n{\"token\":\"c\"}\n",
                               "{\"token\":\"last\",\"done\":true}"};
  // Piece 0 closes the first line, giving "a" (1). Piece 1 completes the "é" line (2); "not json",
  // the blank line and "[1]" give nothing, and "c" makes 3. Piece 2 has no line feed, so the count
  // stays at 3.
  const int delivered_after[] = {1, 3, 3};
  for (int i = 0; i < 3; ++i) {
    socket->write(pieces[i]);
    socket->flush();
    ASSERT_TRUE(QTest::qWaitFor([&] { return int(log.chunks.size()) >= delivered_after[i]; }, 5000)) << i;
    // This extra wait gives a wrong or early delivery time to show up before the exact count is
    // checked.
    QTest::qWait(50);
    EXPECT_EQ(int(log.chunks.size()), delivered_after[i]) << i;
    EXPECT_FALSE(log.ended());
  }
  // The last line has no line feed: the end of the response delivers it.
  socket->disconnectFromHost();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.ended(); }, 5000));
  EXPECT_EQ(tokens(log), (QStringList{"a", QString::fromUtf8("\xC3\xA9"), "c", "last"}));
  // false, not nullopt: the stream ended normally and was not aborted.
  EXPECT_EQ(log.done, false);
  EXPECT_FALSE(log.error);
}

TEST(EngineStream, EndsOnceWithTheRightOutcome) {
  struct Case {
    const char* what;
    int status;  // 0: no server at all
    bool abort;
    std::vector<QString> tokens;
    std::optional<bool> done;
    bool error;
  };
  // On a 500, the lines that came before the end still reach the chunk callback and then only
  // error fires. A refused connection gives nothing but error. An abort after "x" gives done(true)
  // and no error.
  const Case cases[] = {
      {"error status after lines", 500, false, {"x", "y"}, std::nullopt, true},
      {"refused connection", 0, false, {}, std::nullopt, true},
      {"aborted by the caller", 200, true, {"x"}, true, false},
  };
  for (const auto& c : cases) {
    QPointer<QTcpSocket> socket;
    test::FakeEngine fake([&](QTcpSocket* s, const QByteArray&) {
      socket = s;
      // In the abort case the connection stays open after "x", so only the caller's abort can end
      // the reply.
      s->write(test::FakeEngine::head(c.status, c.status < 400 ? "OK" : "Error") + "{\"token\":\"x\"}\n");
      if (!c.abort) {
        s->write("{\"token\":\"y\"}");
        s->disconnectFromHost();
      }
    });
    // A status of 0 points the engine at a refused port; the fake is built but never contacted.
    Engine engine(c.status ? fake.base() : refused_base());
    StreamLog log;
    QNetworkReply* reply = start(engine, log);
    if (c.abort) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return !log.chunks.empty(); }, 5000)) << c.what;
      reply->abort();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.ended(); }, 5000)) << c.what;
    QTest::qWait(50);  // nothing more may follow the end
    EXPECT_EQ(tokens(log), QStringList(c.tokens.begin(), c.tokens.end())) << c.what;
    EXPECT_EQ(log.done, c.done) << c.what;
    EXPECT_EQ(log.error, c.error) << c.what;
  }
}

TEST(EngineRequests, ResultIsTheBodyAsJsonWhateverTheStatus) {
  struct Case {
    const char* what;
    int status;  // 0: no server at all
    QByteArray body;
    QJsonValue result;
    bool reachable;
  };
  // The result is the body parsed as JSON whatever the status. A blank body and a refused
  // connection give an empty object, while unparsable text or two values give Undefined. reachable
  // is true only for the 200 answers.
  const Case cases[] = {
      {"object", 200, "{\"ok\":true}", QJsonObject{{"ok", true}}, true},
      {"array", 200, " [1,2] ", QJsonArray{1, 2}, true},
      {"scalar", 200, "42", 42, true},
      {"error body passed on", 400, "{\"error\":\"bad\"}", QJsonObject{{"error", "bad"}}, false},
      {"blank body", 200, " \n", QJsonObject{}, true},
      {"not JSON", 200, "<html>", QJsonValue(QJsonValue::Undefined), true},
      {"not JSON with error status", 500, "oops", QJsonValue(QJsonValue::Undefined), false},
      {"two values", 200, "1, 2", QJsonValue(QJsonValue::Undefined), true},
      {"refused connection", 0, "", QJsonObject{}, false},
  };
  for (const auto& c : cases) {
    // Every request to this fake, the ping included, gets the same status and body.
    test::FakeEngine fake([&](QTcpSocket* s, const QByteArray&) { test::FakeEngine::answer(s, c.status, c.body); });
    Engine engine(c.status ? fake.base() : refused_base());
    std::optional<QJsonValue> got, posted;
    std::optional<bool> reachable;
    engine.get("/api/settings?x=1", [&](const QJsonValue& r) { got = r; });
    engine.post("/api/load", {{"model", "m"}}, [&](const QJsonValue& r) { posted = r; });
    engine.ping([&](bool ok) { reachable = ok; });
    // All three callbacks must run, even when the connection is refused.
    ASSERT_TRUE(QTest::qWaitFor([&] { return got && posted && reachable; }, 5000)) << c.what;
    EXPECT_EQ(*got, c.result) << c.what;
    EXPECT_EQ(*posted, c.result) << c.what;
    EXPECT_EQ(*reachable, c.reachable) << c.what;
  }
}

TEST(EngineRequests, SendJsonToTheBaseWithoutItsTrailingSlash) {
  test::FakeEngine fake([](QTcpSocket* s, const QByteArray&) { test::FakeEngine::answer(s, 200, "{}"); });
  // "localhost", as in the default address, reaches an engine bound to
  // 127.0.0.1 only.
  Engine engine(QString(fake.base()).replace("127.0.0.1", "localhost") + "/");
  int answered = 0;
  engine.get("/api/chats/gen?id=abc", [&](const QJsonValue&) { ++answered; });
  engine.post("/api/reset", {}, [&](const QJsonValue&) { ++answered; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return answered == 2 && fake.requests().size() == 2; }, 5000));
  bool saw_get = false, saw_post = false;
  for (const QByteArray& r : fake.requests()) {
    // The whole request is lowercased, so the header name is matched without regard to case.
    EXPECT_TRUE(r.toLower().contains("\r\ncontent-type: application/json\r\n")) << r.toStdString();
    // The path is joined to a base that ends in "/" without a doubled slash, and the query is
    // kept.
    if (r.startsWith("GET /api/chats/gen?id=abc HTTP/1.1\r\n")) saw_get = true;
    // An empty object is posted as the body "{}" after the blank line that ends the headers.
    if (r.startsWith("POST /api/reset HTTP/1.1\r\n") && r.endsWith("\r\n\r\n{}")) saw_post = true;
  }
  EXPECT_TRUE(saw_get);
  EXPECT_TRUE(saw_post);
}

}  // namespace
}  // namespace quorvel::window
