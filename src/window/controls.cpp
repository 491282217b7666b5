/*
 * Paints the two shared controls by hand. The switch draws its track and thumb from its checked
 * state and its accent on every paint, so a new accent shows after the repaint that set_accent
 * asks for. The slider turns away wheel events so that they reach its page.
 */
#include "window/controls.h"

#include <QPainter>
#include <QWheelEvent>

#include "window/palette.h"
#include "window/text_helpers.h"

namespace quorvel::window {

namespace {
// Turns a palette entry, held as a string_view, into a QColor by passing its length explicitly.
QColor colour(std::string_view hex) { return QColor(QString::fromUtf8(hex.data(), static_cast<qsizetype>(hex.size()))); }
}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent) : QCheckBox(parent), accent_(QStringLiteral("#ffffff")) {
  setCursor(Qt::PointingHandCursor);
}

void ToggleSwitch::set_accent(const QString& c) {
  accent_ = c;
  update();
}

QSize ToggleSwitch::sizeHint() const { return {34, 20}; }

// Returning true for every point means a click anywhere on the widget toggles it, not just on the
// drawn track.
bool ToggleSwitch::hitButton(const QPoint&) const { return true; }

void ToggleSwitch::paintEvent(QPaintEvent*) {
  constexpr qreal TRACK_W = 30, TRACK_H = 18, THUMB = 12, INSET = 2;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(0.5, (height() - TRACK_H) / 2, TRACK_W, TRACK_H);
  const bool on = isChecked();
  p.setPen(QPen(on ? QColor(accent_) : colour(BORDER), 1));
  p.setBrush(on ? QColor(accent_) : colour(BG3));
  p.drawRoundedRect(track, TRACK_H / 2, TRACK_H / 2);
  // The thumb sits 2 px inside whichever end is active: the track spans x 0.5 to 30.5, so the
  // thumb's left edge is 30.5 − 2 − 12 = 16.5 when on and 0.5 + 2 = 2.5 when off.
  const qreal x = on ? track.right() - INSET - THUMB : track.left() + INSET;
  p.setPen(Qt::NoPen);
  // When on, the thumb takes the foreground colour chosen for the accent, so it stays visible on a
  // light or dark accent.
  p.setBrush(on ? QColor(accent_fg_for(accent_)) : colour(TEXT1));
  p.drawEllipse(QRectF(x, track.center().y() - THUMB / 2, THUMB, THUMB));
}

NoScrollSlider::NoScrollSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent) {}

// An ignored wheel event goes on to the parent, which scrolls instead of the value changing.
void NoScrollSlider::wheelEvent(QWheelEvent* event) { event->ignore(); }

}  // namespace quorvel::window
