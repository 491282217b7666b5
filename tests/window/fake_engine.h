#pragma once
// A stand-in for the engine: a one-request-per-connection HTTP server in
// the test's own thread, for answers the real engine cannot be made to
// give (split lines, broken bodies, chosen settings).

#include <QByteArray>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <map>
#include <vector>

namespace quorvel::test {

// Reads each request whole and hands it with its socket to the test,
// which answers in whatever pieces it likes.
class FakeEngine {
 public:
  using Handler = std::function<void(QTcpSocket*, const QByteArray& request)>;

  explicit FakeEngine(Handler handler) : handler_(std::move(handler)) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { read(s); });
      }
    });
  }

  QString base() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server_.serverPort()); }
  const std::vector<QByteArray>& requests() const { return requests_; }

  static QByteArray head(int status, const char* reason = "OK") {
    return QByteArray("HTTP/1.1 ") + QByteArray::number(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  }
  // The request's target ("/api/ping", with any query).
  static QByteArray target(const QByteArray& request) { return request.left(request.indexOf('\r')).split(' ').value(1); }
  static void answer(QTcpSocket* s, int status, const QByteArray& body) {
    s->write(head(status, status < 400 ? "OK" : "Error") + body);
    s->disconnectFromHost();
  }

 private:
  void read(QTcpSocket* s) {
    QByteArray& buffer = buffers_[s];
    buffer += s->readAll();
    const auto end = buffer.indexOf("\r\n\r\n");
    if (end < 0) return;
    qsizetype length = 0;
    for (const QByteArray& line : buffer.left(end).split('\n'))
      if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
    if (buffer.size() < end + 4 + length) return;
    requests_.push_back(buffer);
    handler_(s, buffer);
  }

  QTcpServer server_;
  Handler handler_;
  std::map<QTcpSocket*, QByteArray> buffers_;
  std::vector<QByteArray> requests_;
};

}  // namespace quorvel::test
