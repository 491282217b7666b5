/*
 * Paints the connection dot. A 40 ms timer advances phase_ only while online, and each paint draws
 * the ring from phase_.
 */
#include "window/status_dot.h"

#include <QPainter>

#include "window/palette.h"

namespace quorvel::window {

namespace {
constexpr int PULSE_MS = 40;
// One cycle takes 1 / 0.022 ≈ 45.5 ticks, and 45.5 × 40 ms ≈ 1.8 s.
constexpr qreal PULSE_STEP = 0.022;  // one pulse in about 1.8 s
constexpr qreal CORE_RADIUS = 3;
}  // namespace

StatusDot::StatusDot(QWidget* parent) : QWidget(parent), accent_(QString::fromUtf8(ACCENT_DEFAULT.data())) {
  setFixedSize(16, 16);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_NoSystemBackground);
  pulse_.setInterval(PULSE_MS);
  connect(&pulse_, &QTimer::timeout, this, [this] {
    phase_ += PULSE_STEP;
    // Subtracting rather than zeroing keeps the small overshoot past 1, so the cycle length stays
    // even.
    if (phase_ >= 1) phase_ -= 1;
    update();
  });
}

void StatusDot::set_online(bool online) {
  if (online == online_) return;
  online_ = online;
  phase_ = 0;
  if (online_)
    pulse_.start();
  else
    pulse_.stop();
  update();
}

void StatusDot::set_accent(const QString& colour) {
  accent_ = colour;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QPointF centre = QRectF(rect()).center();
  if (!online_) {
    p.setBrush(QColor(QString::fromUtf8(RED.data())));
    p.drawEllipse(centre, CORE_RADIUS, CORE_RADIUS);
    return;
  }
  QColor ring(accent_);
  // At phase 0 the ring has radius 3 and alpha 120, hidden under the core. At 0.5 it has radius
  // 5.5 and alpha 60, and it fades to nothing at radius 8.
  ring.setAlpha(static_cast<int>(120 * (1 - phase_)));
  const qreal r = CORE_RADIUS + 5 * phase_;
  p.setBrush(ring);
  p.drawEllipse(centre, r, r);
  p.setBrush(QColor(accent_));
  p.drawEllipse(centre, CORE_RADIUS, CORE_RADIUS);
}

}  // namespace quorvel::window
