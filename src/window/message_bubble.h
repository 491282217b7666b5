#pragma once
// One message of the conversation: who said it, the answer in a bubble
// sized to its text, the model's reasoning in a block that folds open and
// shut above the answer, and a button that copies the message.

#include <QFrame>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quorvel::window {

class ReplyText;

// The model's reasoning above an answer. Closed at first; while the model
// is still thinking it opens itself and follows the text to its end.
class ThinkBlock : public QWidget {
  Q_OBJECT

 public:
  explicit ThinkBlock(QWidget* parent = nullptr);

  // Shows `text`; `thinking` says the reasoning is still being written.
  void set_thoughts(const QString& text, bool thinking);

  bool is_open() const { return open_; }
  bool is_thinking() const { return thinking_; }
  QPushButton* header() const { return header_; }
  QScrollArea* scroll() const { return scroll_; }
  ReplyText* body() const { return body_; }

 private:
  void set_open(bool open);
  void refresh_header();

  QPushButton* header_;
  QScrollArea* scroll_;
  ReplyText* body_;
  bool open_ = false;
  bool thinking_ = false;
};

class MessageBubble : public QWidget {
  Q_OBJECT

 public:
  static constexpr int START_CAP = 600;
  static constexpr int FLOOR = 56;
  static constexpr int START_FONT_PX = 15;

  // `role` is "user" or "assistant".
  MessageBubble(const QString& role, int font_px = START_FONT_PX, QWidget* parent = nullptr);

  // Shows a raw reply: its reasoning in the think block (made on first
  // need), its answer below; the copy text follows.
  void set_content(const QString& raw);
  // Shows the typing mark in place of the answer.
  void set_typing();
  // The widest the bubble may grow; never below the floor.
  void set_cap(int cap);
  // The size of the answer's text, in pixels.
  void set_font_px(int px);

  const QString& role() const { return role_; }
  bool is_user() const { return role_ == QLatin1String("user"); }
  // What the copy button copies: the answer, after the reasoning if any.
  const QString& plain() const { return plain_; }
  int cap() const { return cap_; }

  QLabel* role_label() const { return role_label_; }
  QFrame* frame() const { return frame_; }
  ReplyText* answer() const { return answer_; }
  QPushButton* copy_button() const { return copy_; }
  // The think block, or nothing before any reasoning arrived.
  ThinkBlock* think_block() const { return think_; }

 private:
  void fit();

  QString role_;
  QString plain_;
  QString measured_answer_;
  QString measured_reasoning_;
  int cap_ = START_CAP;
  int font_px_ = START_FONT_PX;

  QLabel* role_label_;
  QFrame* frame_;
  QVBoxLayout* frame_layout_;
  ReplyText* answer_;
  QPushButton* copy_;
  ThinkBlock* think_ = nullptr;

  // The widest line is measured afresh only for the lines that changed.
  struct WidestLine {
    QString text;
    int font_px = 0;
    int done_max = 0;            // widest of the lines before the last
    qsizetype last_start = 0;    // where the last line begins
    int measure(const QString& next, const QFontMetrics& metrics, int px);
  };
  WidestLine answer_width_;
  WidestLine reasoning_width_;
};

}  // namespace quorvel::window
