#pragma once
// The scrolling conversation: the message bubbles in a column, following
// the newest one while the user stays at the bottom, a button that jumps
// back down after the user has scrolled up, and the panel shown when
// there is nothing to show yet.

#include <QList>
#include <QScrollArea>
#include <QString>

class QPushButton;
class QVBoxLayout;

namespace quorvel::window {

class MessageBubble;

class MessagesView : public QScrollArea {
  Q_OBJECT

 public:
  // Within this many pixels of the end counts as being at the bottom.
  static constexpr int BOTTOM_SLACK = 8;
  static constexpr int MIN_HEIGHT = 120;

  explicit MessagesView(QWidget* parent = nullptr);

  // Appends a bubble of `role` ("user" or "assistant") showing `content`
  // when it is not empty. A user bubble makes the view follow the bottom
  // again.
  MessageBubble* add_bubble(const QString& role, const QString& content = {});
  // Removes the last `n` bubbles, newest first; how many there were.
  int remove_last(int n = 1);
  // Removes every bubble; the empty panel stays hidden.
  void clear();
  // Removes every bubble and shows the empty panel.
  void show_empty();

  bool has_assistant() const;
  QList<MessageBubble*> bubbles() const;

  // The conversation as "You:" / "Quorvel:" paragraphs; with `last_only`
  // only the last reply.
  QString conversation_text(bool last_only = false) const;
  // Puts that text on the clipboard when there is any; its length.
  int copy_conversation(bool last_only = false);

  void set_chat_font_px(int px);
  int chat_font_px() const { return font_px_; }

  bool stick_to_bottom() const { return stick_; }
  void set_stick_to_bottom(bool stick) { stick_ = stick; }
  // Moves to the end on the next turn of the event loop, when following.
  void scroll_to_bottom();

  QPushButton* jump_button() const { return jump_; }
  QWidget* empty_state() const { return empty_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void apply_caps();
  void update_jump();
  void place_overlays();

  QWidget* inner_;
  QVBoxLayout* column_;
  QPushButton* jump_;
  QWidget* empty_;
  bool stick_ = true;
  int font_px_ = 15;
};

}  // namespace quorvel::window
