/*
 * Draws the title bar's caption buttons by hand. Enter and leave events flip a hover flag and
 * repaint. paintEvent draws the hover fill and then a glyph chosen by the role string, centred in
 * the fixed 38×26 button. set_colour changes the glyph colour and the non-close hover tint
 * together.
 */
#include "window/caption_button.h"

#include <QPainter>
#include <QPainterPath>

namespace quorvel::window {

CaptionButton::CaptionButton(const QString& role, QWidget* parent) : QToolButton(parent), role_(role) {
  setObjectName(QStringLiteral("captionBtn"));
  setFixedSize(38, 26);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
  setAutoRaise(true);
}

void CaptionButton::set_colour(const QString& colour) {
  colour_ = colour;
  update();
}

void CaptionButton::enterEvent(QEnterEvent* e) {
  hover_ = true;
  update();
  QToolButton::enterEvent(e);
}

void CaptionButton::leaveEvent(QEvent* e) {
  hover_ = false;
  update();
  QToolButton::leaveEvent(e);
}

void CaptionButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Only an exact "close" gets the red hover; any role other than "min" or "max" still draws the
  // cross below.
  const bool close = role_ == u"close";
  QColor glyph(colour_);
  if (hover_) {
    QColor fill = close ? QColor(QStringLiteral("#e81123")) : QColor(colour_);
    // The hover fill for other roles is the glyph colour at alpha 38 of 255, about 15 percent.
    if (!close) fill.setAlpha(38);
    QPainterPath bg;
    bg.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(bg, fill);
    // On the red fill the close cross is drawn white instead of in colour_.
    if (close) glyph = QColor(QStringLiteral("#ffffff"));
  }
  QPen pen(glyph, 1.3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QPointF c = QRectF(rect()).center();
  // Every glyph spans 2*H, so it is 8 pixels wide.
  constexpr qreal H = 4;  // half the glyph's size
  if (role_ == u"min") {
    p.drawLine(QPointF(c.x() - H, c.y()), QPointF(c.x() + H, c.y()));
  } else if (role_ == u"max") {
    p.drawRect(QRectF(c.x() - H, c.y() - H, 2 * H, 2 * H));
  } else {
    p.drawLine(QPointF(c.x() - H, c.y() - H), QPointF(c.x() + H, c.y() + H));
    p.drawLine(QPointF(c.x() - H, c.y() + H), QPointF(c.x() + H, c.y() - H));
  }
}

}  // namespace quorvel::window
