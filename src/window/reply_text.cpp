/*
 * Keeps a reply's rendered text in step with its growing plain text. set_plain chooses between
 * adding to what is shown and starting over. append_from_last_line checks the newly finished
 * lines, then either renders everything as one HTML piece or rewrites only the last paragraph,
 * opening a new one every eight lines. Document size changes feed follow_document_height, which
 * pins the widget's height to the text plus the chrome that resizeEvent measures.
 */
#include "window/reply_text.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "window/text_helpers.h"

namespace quorvel::window {
namespace {

// Replies hold code: its indentation and runs of spaces are kept.
QString spaces_kept(const QString& html) {
  // pre-wrap keeps runs of spaces and indentation but still lets long lines wrap at the widget's
  // width.
  return QStringLiteral("<span style=\"white-space: pre-wrap\">") + html + QStringLiteral("</span>");
}

// A markdown link's label may hold line breaks; a line that leaves a "["
// open may be the first line of one.
bool leaves_bracket_open(QStringView line) {
  // lastIndexOf gives -1 when absent: "a [b] [c" has '[' at 6 after ']' at 4, so it is open; a
  // line with no '[' never is.
  return line.lastIndexOf(u'[') > line.lastIndexOf(u']');
}

// Where the `n`th line break of `text` is, or -1.
qsizetype nth_line_break(QStringView text, int n) {
  // With n = 8 and only five line breaks, the sixth search fails, and -1 tells the caller there is
  // no full paragraph to close.
  qsizetype at = -1;
  for (int i = 0; i < n; ++i) {
    at = text.indexOf(u'\n', at + 1);
    if (at < 0) return -1;
  }
  return at;
}

}  // namespace

ReplyText::ReplyText(QWidget* parent) : QTextBrowser(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setOpenExternalLinks(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  setLineWrapMode(QTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  viewport()->setAutoFillBackground(false);
  setFocusPolicy(Qt::NoFocus);
  // With no margin, the document's height is the text's own, so follow_document_height adds only
  // the chrome.
  document()->setDocumentMargin(0);
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { follow_document_height(); });
  follow_document_height();
}

void ReplyText::set_plain(const QString& plain) {
  // Only growth of the same text is added. A first text, a shorter or different one, or any text
  // once a line left '[' open is rendered from scratch. An identical text does nothing.
  if (!whole_render_ && !plain_.isEmpty() && plain.startsWith(plain_)) {
    if (plain.size() != plain_.size()) append_from_last_line(plain);
    return;
  }
  render_all(plain);
}

void ReplyText::set_html(const QString& html) {
  plain_.clear();
  last_line_start_ = 0;
  whole_render_ = false;
  setHtml(html);
}

void ReplyText::render_all(const QString& plain) {
  plain_.clear();
  last_line_start_ = 0;
  block_start_ = 0;
  whole_render_ = false;
  document()->clear();
  append_from_last_line(plain);
}

void ReplyText::append_from_last_line(const QString& plain) {
  // Lines completed since the last call: one that leaves a "[" open may
  // begin a link label that runs on.
  const QStringView fresh = QStringView(plain).mid(last_line_start_);
  qsizetype from = 0;
  for (qsizetype nl = fresh.indexOf(u'\n'); nl >= 0; nl = fresh.indexOf(u'\n', from)) {
    if (leaves_bracket_open(fresh.mid(from, nl - from))) whole_render_ = true;
    from = nl + 1;
  }
  // last_line_start_ moves past the last break seen, so each finished line is checked once; the
  // unfinished tail is checked when its break arrives.
  last_line_start_ += from;
  plain_ = plain;
  if (whole_render_) {
    setHtml(spaces_kept(render_inline(plain)));
    return;
  }

  QTextCursor cursor(document()->lastBlock());
  cursor.beginEditBlock();
  // Replaces the last paragraph's content with the rendered lines. The format reset means the
  // removed text's format, such as a link's, is not the starting format of the insert.
  auto fill_last_block = [&cursor](QStringView lines) {
    cursor.movePosition(QTextCursor::StartOfBlock);
    cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.setCharFormat(QTextCharFormat());
    if (!lines.isEmpty()) cursor.insertHtml(spaces_kept(render_inline(lines.toString())));
  };
  QStringView rest = QStringView(plain).mid(block_start_);
  for (qsizetype cut = nth_line_break(rest, LINES_PER_BLOCK); cut >= 0; cut = nth_line_break(rest, LINES_PER_BLOCK)) {
    fill_last_block(rest.left(cut));
    cursor.movePosition(QTextCursor::End);
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    block_start_ += cut + 1;
    rest = rest.mid(cut + 1);
  }
  fill_last_block(rest);
  cursor.endEditBlock();
}

void ReplyText::follow_document_height() {
  // Example: a document 101.3 px tall with 2 px of chrome gives 104. An unchanged height returns
  // early, so no signal or relayout follows.
  const int h = static_cast<int>(std::ceil(document()->size().height())) + chrome_;
  if (h == height_) return;
  height_ = h;
  setFixedHeight(h);
  updateGeometry();
  emit height_changed(h);
}

// The style's border and padding sit around the text: the widget is that
// much taller than its text.
void ReplyText::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  // Measured as the widget's height minus its viewport's. setFixedHeight brings calls back here,
  // which stop once the chrome no longer changes.
  const int chrome = std::max(0, height() - viewport()->height());
  if (chrome == chrome_) return;
  chrome_ = chrome;
  follow_document_height();
}

QSize ReplyText::sizeHint() const { return {QTextBrowser::sizeHint().width(), height_}; }

QSize ReplyText::minimumSizeHint() const { return {0, height_}; }

void ReplyText::wheelEvent(QWheelEvent* event) { event->ignore(); }

}  // namespace quorvel::window
