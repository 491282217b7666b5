/*
 * Shows message bubbles in a top-aligned column inside a scroll area, with two overlays on its
 * viewport: a jump-to-bottom button and an empty-state panel. stick_ records whether the view is
 * within BOTTOM_SLACK of the end. Every change of the scroll bar's value updates it, and every
 * change of range scrolls to the new end while it holds, so growing content is followed only while
 * the user stays at the bottom. Each new bubble and each resize passes the width cap (90% of the
 * viewport, at least 320) to all bubbles. The context menu and the copy methods turn the bubbles'
 * plain text into a labelled transcript.
 */
#include "window/messages_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "window/message_bubble.h"
#include "window/palette.h"

namespace quorvel::window {
namespace {

// The side of the square jump button and its gap from the viewport's bottom-right corner.
constexpr int JUMP_SIZE = 34;
constexpr int JUMP_MARGIN = 16;
// Bubbles may take 90% of the viewport's width, but never less than 320 pixels, even in a narrower
// view.
constexpr double CAP_SHARE = 0.9;
constexpr int CAP_LEAST = 320;

}  // namespace

MessagesView::MessagesView(QWidget* parent) : QScrollArea(parent) {
  setObjectName("messagesView");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setMinimumHeight(MIN_HEIGHT);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  inner_ = new QWidget(this);
  inner_->setObjectName("messagesInner");
  column_ = new QVBoxLayout(inner_);
  column_->setContentsMargins(24, 20, 24, 20);
  column_->setSpacing(18);
  column_->setAlignment(Qt::AlignTop);
  setWidget(inner_);

  // Parented to the viewport rather than the scrolled column, so it stays fixed over the content
  // while the content scrolls.
  jump_ = new QPushButton(QStringLiteral("↓"), viewport());
  jump_->setObjectName("jumpBottomBtn");
  jump_->setFixedSize(JUMP_SIZE, JUMP_SIZE);
  jump_->setToolTip(QStringLiteral("Jump to newest message"));
  jump_->setCursor(Qt::PointingHandCursor);
  jump_->hide();
  // stick_ is set before moving, so the range changes that follow keep tracking the end.
  connect(jump_, &QPushButton::clicked, this, [this] {
    stick_ = true;
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    jump_->hide();
  });

  empty_ = new QWidget(viewport());
  empty_->setObjectName("emptyState");
  auto* empty_column = new QVBoxLayout(empty_);
  empty_column->addStretch();
  // The logo label is the first character of APP_NAME followed by a slash.
  auto* logo = new QLabel(QString(QChar(APP_NAME.front())) + u'/', empty_);
  logo->setObjectName("emptyLogo");
  logo->setAlignment(Qt::AlignCenter);
  auto* sub = new QLabel(QStringLiteral("Quorvel  ·  Local Inference"), empty_);
  sub->setObjectName("emptySub");
  sub->setAlignment(Qt::AlignCenter);
  empty_column->addWidget(logo);
  empty_column->addWidget(sub);
  empty_column->addStretch();

  QScrollBar* bar = verticalScrollBar();
  // Every scroll, by the user or by code, decides again whether to follow. Example: with a maximum
  // of 1000, a value of 995 is within 8 pixels, so stick_ stays true; a value of 900 turns it off
  // and shows the jump button.
  connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
    stick_ = bar->maximum() - value <= BOTTOM_SLACK;
    update_jump();
  });
  // The content grew or shrank; while following, the view moves to the new maximum, so a reply
  // that is still being written stays in view.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
    if (stick_) bar->setValue(max);
    update_jump();
  });
  place_overlays();
}

// A user bubble turns following back on before the scroll; an assistant bubble is followed only if
// the view was already at the bottom. The cap is applied before the deferred scroll.
MessageBubble* MessagesView::add_bubble(const QString& role, const QString& content) {
  empty_->hide();
  auto* bubble = new MessageBubble(role, font_px_, inner_);
  if (bubble->is_user()) stick_ = true;
  // Empty content leaves the bubble blank for a later set_typing or set_content.
  if (!content.isEmpty()) bubble->set_content(content);
  column_->addWidget(bubble);
  apply_caps();
  scroll_to_bottom();
  return bubble;
}

// Takes items from the end of the column. An n larger than the count stops at the count, and an n
// of zero or less removes nothing. Widgets are hidden at once and deleted later, so pointers to
// them stay usable until control returns to the event loop.
int MessagesView::remove_last(int n) {
  int removed = 0;
  while (removed < n && column_->count() > 0) {
    QLayoutItem* item = column_->takeAt(column_->count() - 1);
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
    ++removed;
  }
  update_jump();
  return removed;
}

void MessagesView::clear() {
  // Leaves the empty panel as it is; show_empty is the method that shows it.
  remove_last(column_->count());
}

void MessagesView::show_empty() {
  clear();
  empty_->show();
  empty_->raise();
  jump_->hide();
}

bool MessagesView::has_assistant() const {
  const auto all = bubbles();
  return std::any_of(all.begin(), all.end(), [](const MessageBubble* b) { return !b->is_user(); });
}

QList<MessageBubble*> MessagesView::bubbles() const {
  QList<MessageBubble*> out;
  for (int i = 0; i < column_->count(); ++i) {
    if (auto* b = qobject_cast<MessageBubble*>(column_->itemAt(i)->widget())) out.append(b);
  }
  return out;
}

// With last_only, the newest assistant bubble is chosen even when user bubbles follow it; with no
// assistant bubble the result is empty. Bubbles whose trimmed text is empty are skipped, so a
// bubble that has only shown the typing mark adds no paragraph.
QString MessagesView::conversation_text(bool last_only) const {
  QList<MessageBubble*> chosen = bubbles();
  if (last_only) {
    auto last = std::find_if(chosen.rbegin(), chosen.rend(), [](const MessageBubble* b) { return !b->is_user(); });
    chosen = last == chosen.rend() ? QList<MessageBubble*>{} : QList<MessageBubble*>{*last};
  }
  QStringList pieces;
  for (const MessageBubble* b : chosen) {
    const QString text = b->plain().trimmed();
    if (text.isEmpty()) continue;
    pieces.append((b->is_user() ? QStringLiteral("You:\n") : QStringLiteral("Quorvel:\n")) + text);
  }
  return pieces.join(QStringLiteral("\n\n"));
}

int MessagesView::copy_conversation(bool last_only) {
  const QString text = conversation_text(last_only);
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
  // Returns the text's length; 0 means there was no text and the clipboard was not touched.
  return static_cast<int>(text.size());
}

void MessagesView::set_chat_font_px(int px) {
  font_px_ = px;
  for (MessageBubble* b : bubbles()) b->set_font_px(px);
  apply_caps();
}

void MessagesView::scroll_to_bottom() {
  // Deferred so the layout has already grown the scroll range. stick_ is checked when the call
  // runs, so scrolling up in between cancels the move.
  QTimer::singleShot(0, this, [this] {
    if (stick_) verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  });
}

void MessagesView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  // The overlays follow the viewport's new size, and the caps follow its new width.
  place_overlays();
  apply_caps();
}

// The whole-conversation entry counts every bubble, including empty ones that the copy skips.
void MessagesView::contextMenuEvent(QContextMenuEvent* event) {
  const auto all = bubbles();
  QMenu menu(this);
  QAction* whole = menu.addAction(QStringLiteral("Copy whole conversation (%1 messages)").arg(all.size()));
  whole->setEnabled(!all.isEmpty());
  QAction* last = menu.addAction(QStringLiteral("Copy last reply"));
  last->setEnabled(has_assistant());
  // exec blocks until the menu closes; a dismissed menu returns null, and then nothing is copied.
  QAction* chosen = menu.exec(event->globalPos());
  if (chosen == whole) copy_conversation(false);
  if (chosen == last) copy_conversation(true);
}

// Example: an 800-pixel viewport gives 720; a 300-pixel viewport gives 320. Only bubbles whose cap
// differs are refitted.
void MessagesView::apply_caps() {
  const int cap = std::max(CAP_LEAST, static_cast<int>(viewport()->width() * CAP_SHARE));
  for (MessageBubble* b : bubbles()) {
    if (b->cap() != cap) b->set_cap(cap);
  }
}

void MessagesView::update_jump() {
  const QScrollBar* bar = verticalScrollBar();
  // Shown only when there are bubbles, the empty panel is hidden, the content is taller than the
  // viewport, and the view is more than BOTTOM_SLACK above the end.
  const bool show = column_->count() > 0 && empty_->isHidden() && bar->maximum() > 0 &&
                    bar->maximum() - bar->value() > BOTTOM_SLACK;
  jump_->setVisible(show);
  if (show) {
    // Placed again before it is raised, so it sits in the corner of the current viewport.
    place_overlays();
    jump_->raise();
  }
}

void MessagesView::place_overlays() {
  const QRect area = viewport()->rect();
  empty_->setGeometry(area);
  // The bottom-right corner, JUMP_MARGIN in from each edge; for example, an 800×600 viewport puts
  // the button at 750, 550.
  jump_->move(area.width() - JUMP_SIZE - JUMP_MARGIN, area.height() - JUMP_SIZE - JUMP_MARGIN);
}

}  // namespace quorvel::window
