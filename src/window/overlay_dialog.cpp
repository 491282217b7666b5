/*
 * Builds the dimmed frame shared by full-window dialogs. The constructor lays out a card with a
 * head row (title, close button) above a scroll area whose body column `col` the caller fills.
 * Each time the dialog is shown, place() stretches it over the main window and sizes and centres
 * the card. paintEvent draws the dim over the whole dialog, and a press outside the card cancels
 * it.
 */
#include "window/overlay_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "window/quorvel_window.h"

namespace quorvel::window {

OverlayDialog::OverlayDialog(QuorvelWindow* w, const QString& title, int width)
    : QDialog(w), win(w), eng(&w->engine()), width_(width) {
  setObjectName(QStringLiteral("overlayDialog"));
  setModal(true);
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);

  card_ = new QFrame(this);
  card_->setObjectName(QStringLiteral("overlayCard"));
  // Example: a width of 600 gives a minimum of 460, while a width of 400 gives 400; place() later
  // fixes the real width.
  card_->setMinimumWidth(std::min(width_, 460));
  auto* card_col = new QVBoxLayout(card_);
  card_col->setContentsMargins(1, 1, 1, 1);  // inside the card's border
  card_col->setSpacing(0);

  auto* head = new QWidget(card_);
  head->setObjectName(QStringLiteral("overlayHead"));
  head->setAttribute(Qt::WA_StyledBackground);
  auto* head_row = new QHBoxLayout(head);
  head_row->setContentsMargins(18, 13, 12, 13);
  auto* title_label = new QLabel(title, head);
  title_label->setObjectName(QStringLiteral("overlayTitle"));
  head_row->addWidget(title_label);
  head_row->addStretch(1);
  auto* close = new QPushButton(QStringLiteral("✕"), head);
  close->setObjectName(QStringLiteral("overlayClose"));
  close->setFixedSize(28, 28);
  close->setCursor(Qt::PointingHandCursor);
  connect(close, &QPushButton::clicked, this, &QDialog::reject);
  head_row->addWidget(close);
  card_col->addWidget(head);

  auto* scroll = new QScrollArea(card_);
  scroll->setObjectName(QStringLiteral("overlayScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidgetResizable(true);
  // The body gets no parent here; setWidget makes the scroll area its owner.
  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("overlayBody"));
  col = new QVBoxLayout(body);
  col->setContentsMargins(18, 16, 18, 18);
  col->setSpacing(16);
  scroll->setWidget(body);
  card_col->addWidget(scroll, 1);
}

void OverlayDialog::place() {
  const QRect area = win->geometry();
  setGeometry(area);
  // Example: a 1120-wide window with width_ 600 gives min(600, 1040) = 600. A 500-wide window
  // gives min(600, 420) = 420, which is raised to 460.
  const int w = std::max(460, std::min(width_, area.width() - 80));
  // Example: a 740-high window gives max_h 680 and min_h 606, so the card takes its size hint
  // clamped to that range.
  const int max_h = static_cast<int>(area.height() * 0.92);
  const int min_h = std::min(max_h, static_cast<int>(area.height() * 0.82));
  card_->setFixedWidth(w);
  card_->setMaximumHeight(max_h);
  card_->setMinimumHeight(min_h);
  const int h = std::clamp(card_->sizeHint().height(), min_h, max_h);
  // The card is a child of the dialog, which now covers `area` exactly, so these coordinates are
  // relative to the window and centre the card in it.
  card_->setGeometry((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

void OverlayDialog::showEvent(QShowEvent* e) {
  // Placing runs before the base showEvent on every show, so a window resized since the last
  // showing is covered again.
  place();
  QDialog::showEvent(e);
}

void OverlayDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Alpha 140 of 255 dims the window underneath; this only shows through because of
  // WA_TranslucentBackground.
  p.fillRect(rect(), QColor(0, 0, 0, 140));
}

void OverlayDialog::mousePressEvent(QMouseEvent* e) {
  // The press position and the card geometry are both in dialog coordinates, so a press in the dim
  // area cancels and a press on the card is handled as usual.
  if (!card_->geometry().contains(e->position().toPoint())) {
    reject();
    return;
  }
  QDialog::mousePressEvent(e);
}

}  // namespace quorvel::window
