#pragma once
// The rich text of one reply (its answer or its reasoning) as it streams
// in. It shows what render_inline makes of the whole text, but keeps what
// it has already shown: the text is held in paragraphs of a few lines each,
// and when it grows only the last paragraph is rendered and laid out
// again, so a piece arriving late in a long answer costs about what one
// arriving early does.

#include <QString>
#include <QTextBrowser>

namespace quorvel::window {

class ReplyText : public QTextBrowser {
  Q_OBJECT

 public:
  explicit ReplyText(QWidget* parent = nullptr);

  // Shows `plain` as render_inline renders it. Text that continues what was
  // shown last is added to it; any other text replaces it.
  void set_plain(const QString& plain);

  // Shows `html` as it is (the typing mark); the next set_plain starts over.
  void set_html(const QString& html);

  // The text last given to set_plain (empty after set_html).
  const QString& plain() const { return plain_; }

  // The height the whole text takes at the current width; the widget keeps
  // exactly this height (and says so with height_changed), so it never
  // scrolls on its own.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  void height_changed(int height);

 protected:
  // The wheel scrolls the conversation around the text, not the text.
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render_all(const QString& plain);
  void append_from_last_line(const QString& plain);
  void follow_document_height();

  // Lines per paragraph: few enough that rendering the last one again is
  // cheap, enough that a long answer has few paragraphs to lay out and
  // paint (one per line made late pieces cost about twice the early ones).
  static constexpr int LINES_PER_BLOCK = 8;

  QString plain_;
  qsizetype last_line_start_ = 0;  // where the last, unfinished line begins
  qsizetype block_start_ = 0;      // where the text of the last paragraph begins
  // A line ended inside "[": a link label may run over the line break, so
  // lines are no longer rendered one by one.
  bool whole_render_ = false;
  int height_ = 0;
  int chrome_ = 0;  // border and padding above and below the text
};

}  // namespace quorvel::window
