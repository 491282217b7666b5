#include "window/reply_text.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWheelEvent>
#include <cmath>

#include "window/text_helpers.h"

namespace quorvel::window {
namespace {

// A markdown link's label may hold line breaks; a line that leaves a "["
// open may be the first line of one.
bool leaves_bracket_open(QStringView line) {
  return line.lastIndexOf(u'[') > line.lastIndexOf(u']');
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
  document()->setDocumentMargin(0);
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { follow_document_height(); });
  follow_document_height();
}

void ReplyText::set_plain(const QString& plain) {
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
  whole_render_ = false;
  document()->clear();
  append_from_last_line(plain);
}

void ReplyText::append_from_last_line(const QString& plain) {
  const QStringView fresh = QStringView(plain).mid(last_line_start_);
  QList<QStringView> lines;
  qsizetype from = 0;
  for (qsizetype nl = fresh.indexOf(u'\n'); nl >= 0; nl = fresh.indexOf(u'\n', from)) {
    lines.append(fresh.mid(from, nl - from));
    from = nl + 1;
  }
  lines.append(fresh.mid(from));
  for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
    if (leaves_bracket_open(lines[i])) whole_render_ = true;
  }
  plain_ = plain;
  if (whole_render_) {
    setHtml(render_inline(plain));
    return;
  }
  last_line_start_ = plain.size() - lines.last().size();

  QTextCursor cursor(document()->lastBlock());
  cursor.beginEditBlock();
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  cursor.setCharFormat(QTextCharFormat());
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (i > 0) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    if (!lines[i].isEmpty()) cursor.insertHtml(render_inline(lines[i].toString()));
  }
  cursor.endEditBlock();
}

void ReplyText::follow_document_height() {
  const int h = static_cast<int>(std::ceil(document()->size().height()));
  if (h == height_) return;
  height_ = h;
  setFixedHeight(h);
  updateGeometry();
}

QSize ReplyText::sizeHint() const { return {QTextBrowser::sizeHint().width(), height_}; }

QSize ReplyText::minimumSizeHint() const { return {0, height_}; }

void ReplyText::wheelEvent(QWheelEvent* event) { event->ignore(); }

}  // namespace quorvel::window
