/*
 * Builds one message bubble: a role label, then a frame holding an optional reasoning block above
 * the answer text, then a copy button. set_content splits a raw reply into reasoning and answer,
 * makes the ThinkBlock the first time it is needed, and then calls fit. fit sets the frame's width
 * to the widest shown line plus slack, clamped between FLOOR and the cap. set_typing, set_cap and
 * set_font_px each end in fit too, so the width follows every change of text, limit or font size.
 * WidestLine keeps state for each text, so a text that only grows at its end is not measured again
 * from its start.
 */
#include "window/message_bubble.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "window/palette.h"
#include "window/reply_text.h"
#include "window/text_helpers.h"

namespace quorvel::window {
namespace {

// The tallest the reasoning scroll area gets; longer reasoning scrolls inside it.
constexpr int THINK_MAX_HEIGHT = 240;
// Added to the widest measured line before clamping; it covers at least the frame layout's
// 16-pixel left and right margins.
constexpr int FIT_SLACK = 44;
// How long the copy button reads "copied" before it turns back.
constexpr int COPIED_MS = 1200;

// The three dots shown before the first piece of a reply; measured as six
// spaces.
QString typing_mark() {
  // TEXT2 is passed by data and size, so exactly that many characters are read as Latin-1 text.
  return QStringLiteral("<span style=\"color:%1\">&#8226;&nbsp;&#8226;&nbsp;&#8226;</span>").arg(QLatin1String(TEXT2.data(), TEXT2.size()));
}

// Whitespace-only reasoning counts as none, so on its own it does not bring up a think block.
bool is_blank(const QString& text) { return text.trimmed().isEmpty(); }

}  // namespace

// A header button sits above a scroll area that holds the reasoning; the 6-pixel bottom margin
// separates the block from the answer below it.
ThinkBlock::ThinkBlock(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 6);
  column->setSpacing(4);

  header_ = new QPushButton(this);
  header_->setObjectName("thinkHeader");
  header_->setCheckable(true);
  header_->setFlat(true);
  header_->setCursor(Qt::PointingHandCursor);
  column->addWidget(header_, 0, Qt::AlignLeft);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("thinkScroll");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Never taller than its text: a block that could grow would take the
  // conversation's spare height.
  scroll_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  body_ = new ReplyText(scroll_);
  body_->setObjectName("thinkBody");
  scroll_->setWidget(body_);
  column->addWidget(scroll_);
  // A scroll area asks for more height than a short text needs; it takes
  // exactly the text's, up to its limit.
  connect(body_, &ReplyText::height_changed, scroll_,
          [this](int h) { scroll_->setFixedHeight(std::min(h + 2 * scroll_->frameWidth(), THINK_MAX_HEIGHT)); });

  // A click flips the open state; set_open also keeps the button's checked state in step with it.
  connect(header_, &QPushButton::clicked, this, [this] { set_open(!open_); });
  // The block starts closed with its header text already set, since refresh_header runs inside
  // set_open.
  set_open(false);
}

// This only ever opens the block, never closes it. If the user shuts it while thinking is true,
// the next update opens it again; a finished reply leaves it as the user left it.
void ThinkBlock::set_thoughts(const QString& text, bool thinking) {
  thinking_ = thinking;
  body_->set_plain(text);
  if (thinking && !open_) set_open(true);
  refresh_header();
  if (thinking) {
    // Deferred to the next turn of the event loop so the scroll bar's maximum already reflects the
    // new text's height when it is used.
    QTimer::singleShot(0, this, [this] { scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum()); });
  }
}

void ThinkBlock::set_open(bool open) {
  open_ = open;
  header_->setChecked(open);
  scroll_->setVisible(open);
  refresh_header();
}

// The caret shows whether the block is open or closed; the label reads Thinking… while the
// reasoning is still being written and Reasoning once it is done.
void ThinkBlock::refresh_header() {
  header_->setText(QString(open_ ? u'▾' : u'▸') + u' ' +
                   (thinking_ ? QStringLiteral("Thinking…") : QStringLiteral("Reasoning")));
}

// Starts over when the font size changes or the new text does not extend the old one. Otherwise
// only the lines from last_start on are measured: finished lines fold into done_max, and the last,
// possibly unfinished line is measured on each call but not stored. Example: old "ab\ncd", new
// "ab\ncde\nf": start is 3, "cde" is folded in, last_start becomes 7, and "f" is measured for the
// result.
int MessageBubble::WidestLine::measure(const QString& next, const QFontMetrics& metrics, int px) {
  if (px != font_px || !next.startsWith(text)) {
    text.clear();
    font_px = px;
    done_max = 0;
    last_start = 0;
  }
  qsizetype start = last_start;
  for (qsizetype nl = next.indexOf(u'\n', start); nl >= 0; nl = next.indexOf(u'\n', start)) {
    done_max = std::max(done_max, metrics.horizontalAdvance(QStringView(next).mid(start, nl - start).toString()));
    start = nl + 1;
  }
  last_start = start;
  text = next;
  return std::max(done_max, metrics.horizontalAdvance(QStringView(next).mid(start).toString()));
}

// The user's pieces align right and the assistant's left. The set_font_px call at the end applies
// the font size and makes the first fit.
MessageBubble::MessageBubble(const QString& role, int font_px, QWidget* parent)
    : QWidget(parent), role_(role), font_px_(font_px) {
  const Qt::Alignment side = is_user() ? Qt::AlignRight : Qt::AlignLeft;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);

  role_label_ = new QLabel(is_user() ? QStringLiteral("You") : QStringLiteral("Quorvel"), this);
  role_label_->setObjectName("msgRole");
  column->addWidget(role_label_, 0, side);

  frame_ = new QFrame(this);
  frame_->setObjectName(is_user() ? "bubbleUser" : "bubbleAssistant");
  frame_layout_ = new QVBoxLayout(frame_);
  frame_layout_->setContentsMargins(16, 12, 16, 12);
  frame_layout_->setSpacing(2);
  answer_ = new ReplyText(frame_);
  answer_->setObjectName("msgText");
  frame_layout_->addWidget(answer_);
  column->addWidget(frame_, 0, side);

  copy_ = new QPushButton(QStringLiteral("copy"), this);
  copy_->setObjectName("msgCopy");
  copy_->setFlat(true);
  copy_->setCursor(Qt::PointingHandCursor);
  column->addWidget(copy_, 0, side);
  // Copies plain_, which only set_content fills. The label turns back after COPIED_MS; the timer
  // uses copy_ as its context, so it does not fire once the button is gone.
  connect(copy_, &QPushButton::clicked, this, [this] {
    QApplication::clipboard()->setText(plain_);
    copy_->setText(QStringLiteral("copied"));
    QTimer::singleShot(COPIED_MS, copy_, [this] { copy_->setText(QStringLiteral("copy")); });
  });

  set_font_px(font_px);
}

// plain_ is taken from the whole raw reply, while the split decides what is shown. A block is
// wanted when the reasoning is not blank or the reasoning is still open, so reasoning that is open
// but still empty shows a Thinking… header.
void MessageBubble::set_content(const QString& raw) {
  plain_ = plain_text(raw);
  const ThinkSplit split = split_think(raw);
  const QString reasoning = split.reasoning.value_or(QString());
  const bool wanted = !is_blank(reasoning) || split.open;
  if (wanted) {
    if (!think_) {
      // Made once and inserted at the top of the frame, above the answer; later calls reuse it.
      think_ = new ThinkBlock(frame_);
      frame_layout_->insertWidget(0, think_);
    }
    think_->set_thoughts(reasoning, split.open);
    think_->show();
    measured_reasoning_ = reasoning;
  } else {
    // Hidden rather than deleted, so a later reply with reasoning reuses it; fit skips a hidden
    // block.
    if (think_) think_->hide();
    measured_reasoning_.clear();
  }
  answer_->set_plain(split.answer);
  measured_answer_ = split.answer;
  fit();
}

void MessageBubble::set_typing() {
  answer_->set_html(typing_mark());
  measured_answer_ = QStringLiteral("      ");
  fit();
}

// Example: a cap of 40 becomes FLOOR, 56.
void MessageBubble::set_cap(int cap) {
  cap_ = std::max(cap, FLOOR);
  fit();
}

// Only the answer's style sheet gets the size; fit measures the reasoning at the same pixel size.
void MessageBubble::set_font_px(int px) {
  font_px_ = px;
  answer_->setStyleSheet(QStringLiteral("font-size: %1px;").arg(px));
  fit();
}

// Frame width = widest line + FIT_SLACK, clamped to [FLOOR, cap_]. Example: a widest line of 300
// with a cap of 600 gives 344; a widest line of 700 gives 600.
void MessageBubble::fit() {
  // The style sheet decides the face; measure in it, not in the default.
  answer_->ensurePolished();
  QFont font = answer_->font();
  // The pixel size is set here as well, so the metrics use font_px_ whatever size the polished
  // font carries.
  font.setPixelSize(font_px_);
  const QFontMetrics metrics(font);
  int widest = answer_width_.measure(measured_answer_, metrics, font_px_);
  // Reasoning counts only while its block is shown; when the block is hidden, measured_reasoning_
  // is empty anyway.
  if (think_ && !think_->isHidden()) widest = std::max(widest, reasoning_width_.measure(measured_reasoning_, metrics, font_px_));
  frame_->setFixedWidth(std::clamp(widest + FIT_SLACK, FLOOR, cap_));
}

}  // namespace quorvel::window
