/*
 * Sends JSON requests to the engine through one network manager and turns the replies into
 * callbacks. get and post read the whole body and hand it to deliver_result. generate instead
 * buffers the stream in bytes and hands out one parsed object per line as the bytes arrive. Its
 * finish handler flushes any partial last line and then chooses the single end callback.
 */
#include "window/engine_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <memory>

namespace quorvel::window {

namespace {

// A request fails on a network error or an HTTP status of 400 or more. A reply with no status and
// no network error counts as success.
bool failed(QNetworkReply* reply) {
  if (reply->error() != QNetworkReply::NoError) return true;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  return status.isValid() && status.toInt() >= 400;
}

// Any JSON value, scalars included (QJsonDocument alone takes only objects
// and arrays at the top).
QJsonValue parse_value(const QByteArray& text) {
  QJsonParseError error{};
  // Wrapping the body in brackets lets scalars parse. "42" becomes [42], which yields 42, while
  // "1,2" gives two elements and so Undefined.
  const QJsonDocument doc = QJsonDocument::fromJson("[" + text + "]", &error);
  if (error.error != QJsonParseError::NoError || doc.array().size() != 1) return QJsonValue(QJsonValue::Undefined);
  return doc.array().first();
}

// One stream line: decoded (bad bytes become U+FFFD), trimmed, parsed.
void deliver_line(const QByteArray& line, const Engine::ChunkCallback& on_chunk) {
  // trimmed() also drops a trailing '\r', so lines ending in CR LF parse the same as LF.
  const QString text = QString::fromUtf8(line).trimmed();
  if (text.isEmpty()) return;
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
  if (on_chunk) on_chunk(doc.object());
}

}  // namespace

Engine::Engine(const QString& base, QObject* parent) : QObject(parent), base_(base), net_(new QNetworkAccessManager(this)) {
  while (base_.endsWith(u'/')) base_.chop(1);
}

QNetworkRequest Engine::request(const QString& path) const {
  QNetworkRequest req(QUrl(base_ + path));
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // A transfer timeout of 0 turns off Qt's inactivity timeout, so a slow stream is never cut.
  req.setTransferTimeout(0);
  return req;
}

void Engine::ping(std::function<void(bool)> cb) {
  QNetworkReply* reply = net_->get(request(QStringLiteral("/api/ping")));
  connect(reply, &QNetworkReply::finished, this, [reply, cb = std::move(cb)] {
    const bool ok = !failed(reply);
    // The reply is deleted later rather than now because this code runs inside the reply's own
    // finished signal.
    reply->deleteLater();
    if (cb) cb(ok);
  });
}

void Engine::deliver_result(QNetworkReply* reply, const ResultCallback& cb) {
  const QByteArray body = reply->readAll().trimmed();
  reply->deleteLater();
  if (!cb) return;
  // A blank body becomes an empty object, while a non-JSON body becomes Undefined through
  // parse_value.
  cb(body.isEmpty() ? QJsonValue(QJsonObject()) : parse_value(body));
}

void Engine::get(const QString& path, ResultCallback cb) {
  QNetworkReply* reply = net_->get(request(path));
  connect(reply, &QNetworkReply::finished, this, [this, reply, cb = std::move(cb)] { deliver_result(reply, cb); });
}

void Engine::post(const QString& path, const QJsonObject& body, ResultCallback cb) {
  QNetworkReply* reply = net_->post(request(path), QJsonDocument(body).toJson(QJsonDocument::Compact));
  connect(reply, &QNetworkReply::finished, this, [this, reply, cb = std::move(cb)] { deliver_result(reply, cb); });
}

QNetworkReply* Engine::generate(const QJsonObject& body, ChunkCallback on_chunk, std::function<void(bool)> on_done,
                                std::function<void()> on_error) {
  QNetworkReply* reply =
      net_->post(request(QStringLiteral("/api/generate")), QJsonDocument(body).toJson(QJsonDocument::Compact));
  // Bytes, not text, wait for their line feed: a character cut between two
  // reads is whole again before it is decoded.
  auto pending = std::make_shared<QByteArray>();
  connect(reply, &QNetworkReply::readyRead, this, [reply, pending, on_chunk] {
    pending->append(reply->readAll());
    qsizetype start = 0;
    // Each complete line is delivered, then the consumed prefix is dropped. From "a\nb\nc", "a"
    // and "b" go out, start ends at 4, and "c" stays buffered.
    for (qsizetype nl; (nl = pending->indexOf('\n', start)) >= 0; start = nl + 1)
      deliver_line(pending->mid(start, nl - start), on_chunk);
    pending->remove(0, start);
  });
  connect(reply, &QNetworkReply::finished, this, [reply, pending, on_chunk, on_done, on_error] {
    // Any bytes not yet read are taken first. The split then delivers a final line without a line
    // feed, and deliver_line skips the empty pieces.
    if (reply->isOpen()) pending->append(reply->readAll());
    const QList<QByteArray> rest = pending->split('\n');
    pending->clear();
    for (const QByteArray& line : rest) deliver_line(line, on_chunk);
    // abort() ends the reply with OperationCanceledError; that case is reported as on_done(true)
    // and not as an error.
    const bool aborted = reply->error() == QNetworkReply::OperationCanceledError;
    const bool error = !aborted && failed(reply);
    reply->deleteLater();
    if (aborted) {
      if (on_done) on_done(true);
    } else if (error) {
      if (on_error) on_error();
    } else if (on_done) {
      on_done(false);
    }
  });
  return reply;
}

}  // namespace quorvel::window
