#pragma once
// The connection dot of the title bar: a red dot while offline, a dot in
// the accent with a widening, fading ring about every 1.8 s while online.

#include <QTimer>
#include <QWidget>

namespace quorvel::window {

class StatusDot : public QWidget {
  Q_OBJECT

 public:
  explicit StatusDot(QWidget* parent = nullptr);

  // Going online restarts the pulse; setting the same state again does
  // nothing. The pulse timer runs only while online.
  void set_online(bool online);
  bool online() const { return online_; }
  void set_accent(const QString& colour);
  qreal phase() const { return phase_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool online_ = false;
  QString accent_;
  qreal phase_ = 0;
  QTimer pulse_;
};

}  // namespace quorvel::window
