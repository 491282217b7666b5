/*
 * Probes the engine's port with short blocking GETs. get runs a local event loop until the reply
 * finishes or its one-second transfer timeout fires, and the two checks read the status and body
 * it returns.
 */
#include "lifecycle/engine_probe.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace quorvel::lifecycle {

namespace {

constexpr int PROBE_MS = 1000;

struct Answer {
  bool arrived = false;  // an HTTP answer came in time
  int status = 0;
  QByteArray body;
};

Answer get(const QString& url) {
  QNetworkAccessManager manager;
  QNetworkRequest request{QUrl(url)};
  request.setTransferTimeout(PROBE_MS);
  QNetworkReply* reply = manager.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  Answer answer;
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A missing status attribute means no HTTP answer came (refused or timed out), and arrived
  // records that.
  answer.arrived = status.isValid();
  answer.status = status.toInt();
  answer.body = reply->readAll();
  reply->deleteLater();
  return answer;
}

}  // namespace

bool is_running(const QString& url) {
  const Answer a = get(url + "/api/ping");
  if (!a.arrived || a.status >= 400) return false;
  const QJsonDocument doc = QJsonDocument::fromJson(a.body);
  return doc.isObject() && doc.object().value("quorvel").toBool(false) == true &&
         doc.object().value("quorvel").isBool();
}

bool port_busy_by_other(const QString& url) {
  const Answer a = get(url + "/");
  // A port that answers at / but has no "quorvel" marker at /api/ping is taken as another
  // program's. This makes a second round of requests.
  return a.arrived && a.status < 400 && !is_running(url);
}

}  // namespace quorvel::lifecycle
