#pragma once
// The window's one HTTP client of the engine's internal API.
//
// Every call returns at once; its callback runs later on the GUI thread,
// from the event loop. Requests are independent: replies may arrive in any
// order. No request has a time-out and none is retried. Every request
// carries "Content-Type: application/json" and no other header of ours.

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

namespace quorvel::window {

class Engine : public QObject {
  Q_OBJECT

 public:
  // What a get or post hands its callback: the reply body parsed as JSON
  // whatever the HTTP status (an error body such as {"error": …} is passed
  // on); an empty object when the body is empty or blank, which is also what
  // a refused or broken connection gives; Undefined when the body is not
  // JSON. Callers treat an empty or undefined result as failure.
  using ResultCallback = std::function<void(const QJsonValue& result)>;
  // One decoded line of a generation stream.
  using ChunkCallback = std::function<void(const QJsonObject& chunk)>;

  // `base` is the engine's address ("http://localhost:11434"); a trailing
  // '/' is dropped.
  explicit Engine(const QString& base, QObject* parent = nullptr);

  const QString& base() const { return base_; }

  // GET /api/ping: cb(true) when the request ended without a network error
  // and without an HTTP error status; the body is not read.
  void ping(std::function<void(bool reachable)> cb);

  // GET base + path (any query string included as given).
  void get(const QString& path, ResultCallback cb);

  // POST base + path with `body` as a JSON object ("{}" when empty). `cb`
  // may be empty.
  void post(const QString& path, const QJsonObject& body = {}, ResultCallback cb = {});

  // POST /api/generate and reads the answer as newline-delimited JSON as it
  // arrives: on_chunk runs once per line that holds a JSON object, in order,
  // as soon as the line is complete (blank, non-JSON and non-object lines
  // are skipped; a last line without a line feed still counts). Then
  // exactly one of on_done(aborted) or on_error() runs: on_done(true) when
  // the caller aborted the reply, on_error() after a network error or an
  // HTTP error status, on_done(false) otherwise. The end of the response
  // ends the generation, whatever the lines said.
  //
  // The returned reply is the handle to cancel with (abort()); it is valid
  // until the end callback has run and is deleted later by the client.
  QNetworkReply* generate(const QJsonObject& body, ChunkCallback on_chunk, std::function<void(bool aborted)> on_done,
                          std::function<void()> on_error);

 private:
  QNetworkRequest request(const QString& path) const;
  void deliver_result(QNetworkReply* reply, const ResultCallback& cb);

  QString base_;
  QNetworkAccessManager* net_;
};

}  // namespace quorvel::window
