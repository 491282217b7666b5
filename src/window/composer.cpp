#include "window/composer.h"

#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "window/palette.h"

namespace quorvel::window {
namespace {

constexpr int TEXT_SLACK = 18;
constexpr int WINDOW_RESERVE = 220;
constexpr int WINDOW_LEAST = 160;
constexpr int NO_WINDOW_LIMIT = 640;

}  // namespace

GrowingTextEdit::GrowingTextEdit(QWidget* parent) : QTextEdit(parent) {
  setAcceptRichText(false);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(MIN_H);
  connect(this, &QTextEdit::textChanged, this, [this] { auto_size(); });
}

void GrowingTextEdit::set_space_source(QWidget* widget, int floor) {
  space_source_ = widget;
  space_floor_ = floor;
}

int GrowingTextEdit::max_drag_height() const {
  if (space_source_ && space_source_->height() > 0) {
    return std::max(MIN_H, height() + std::max(0, space_source_->height() - space_floor_));
  }
  if (window() != this) return std::max(WINDOW_LEAST, window()->height() - WINDOW_RESERVE);
  return NO_WINDOW_LIMIT;
}

// A window that shrank below what its layout needs leaves the conversation
// at its floor and pushes the box past the bottom edge; what the window
// lacks comes off the box.
void GrowingTextEdit::reclamp() {
  if (!manual_) return;
  int limit = max_drag_height();
  const QWidget* top = window();
  if (top != this) {
    const int overflow = top->minimumSizeHint().height() - top->height();
    if (overflow > 0) limit = std::min(limit, std::max(MIN_H, height() - overflow));
  }
  if (*manual_ > limit) set_manual_height(limit, limit);
}

int GrowingTextEdit::set_manual_height(int h, std::optional<int> cap) {
  const int limit = cap.value_or(max_drag_height());
  const int used = std::clamp(h, MIN_H, std::max(MIN_H, limit));
  manual_ = used;
  if (used != height()) take_height(used);
  return used;
}

void GrowingTextEdit::reset_manual_height() {
  manual_.reset();
  auto_size();
}

void GrowingTextEdit::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (enter && !(event->modifiers() & Qt::ShiftModifier)) {
    emit submit();
    event->accept();
    return;
  }
  if (enter) {
    insertPlainText(QStringLiteral("\n"));
    event->accept();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

void GrowingTextEdit::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  // The text wraps differently at another width.
  auto_size();
}

void GrowingTextEdit::auto_size() {
  if (manual_) return;
  const int h = std::clamp(static_cast<int>(std::ceil(document()->size().height())) + TEXT_SLACK, MIN_H, AUTO_MAX_H);
  if (h != height()) take_height(h);
}

// Qt gives the box its new height at once but only posts the relayout of
// its parents; until that runs the box would be drawn at its old place,
// over the hint and past the window's edge. So every parent's layout is
// settled now, from the nearest outwards.
void GrowingTextEdit::take_height(int h) {
  setFixedHeight(h);
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    if (w->layout()) w->layout()->activate();
    if (w->isWindow()) break;
  }
}

InputResizeGrip::InputResizeGrip(GrowingTextEdit* composer, QWidget* parent) : QWidget(parent), composer_(composer) {
  setObjectName("inputGrip");
  setFixedHeight(HEIGHT);
  setCursor(Qt::SizeVerCursor);
  setAttribute(Qt::WA_Hover);
}

void InputResizeGrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const std::string_view colour = hovered_ ? TEXT1 : TEXT2;
  p.setBrush(QColor(QLatin1String(colour.data(), colour.size())));
  const QRectF bar((width() - 46) / 2.0, (height() - 3) / 2.0, 46, 3);
  p.drawRoundedRect(bar, 1.5, 1.5);
}

void InputResizeGrip::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void InputResizeGrip::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void InputResizeGrip::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  // The conversation's reported height lags while it is being squeezed, so
  // the limit is taken once, here.
  limit_ = composer_->max_drag_height();
  origin_y_ = static_cast<int>(event->globalPosition().y());
  origin_h_ = composer_->height();
}

void InputResizeGrip::mouseMoveEvent(QMouseEvent* event) {
  if (!origin_y_) return QWidget::mouseMoveEvent(event);
  const int y = static_cast<int>(event->globalPosition().y());
  const int wanted = origin_h_ + (*origin_y_ - y);
  const int used = composer_->set_manual_height(wanted, limit_);
  if (used != wanted) {
    // At a limit: start over from here, so moving back responds at once.
    origin_y_ = y;
    origin_h_ = used;
  }
}

void InputResizeGrip::mouseReleaseEvent(QMouseEvent* event) {
  if (!origin_y_) return QWidget::mouseReleaseEvent(event);
  origin_y_.reset();
  limit_ = 0;
}

void InputResizeGrip::mouseDoubleClickEvent(QMouseEvent*) { composer_->reset_manual_height(); }

}  // namespace quorvel::window
