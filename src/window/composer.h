#pragma once
// The composer: a text box that grows with what is typed, up to a limit,
// or keeps the height the user dragged it to with the grip above it; and
// that grip. Enter sends (or stops a reply), Shift+Enter breaks the line.

#include <QPointer>
#include <QTextEdit>
#include <QWidget>
#include <optional>

namespace quorvel::window {

class GrowingTextEdit : public QTextEdit {
  Q_OBJECT

 public:
  static constexpr int MIN_H = 48;
  static constexpr int AUTO_MAX_H = 220;

  explicit GrowingTextEdit(QWidget* parent = nullptr);

  // The widget that gives up height when the box grows (the conversation),
  // and the height it always keeps.
  void set_space_source(QWidget* widget, int floor = 120);
  // The tallest the box may be dragged to now.
  int max_drag_height() const;
  // After the window shrank: a dragged height above the limit drops to it.
  void reclamp();
  // Holds the box at `h`, kept within MIN_H and `cap` (measured now when not
  // given); the height used.
  int set_manual_height(int h, std::optional<int> cap = std::nullopt);
  // Back to following the text.
  void reset_manual_height();
  std::optional<int> manual_height() const { return manual_; }

 signals:
  // Enter without Shift.
  void submit();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void auto_size();
  void take_height(int h);

  std::optional<int> manual_;
  QPointer<QWidget> space_source_;
  int space_floor_ = 120;
};

// The handle above the composer: dragging it up makes the box taller,
// double-clicking returns the box to following its text.
class InputResizeGrip : public QWidget {
  Q_OBJECT

 public:
  static constexpr int HEIGHT = 12;

  explicit InputResizeGrip(GrowingTextEdit* composer, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  GrowingTextEdit* composer_;
  bool hovered_ = false;
  // While dragging: the pointer's screen y and the box's height at the
  // origin, and the limit measured at the press.
  std::optional<int> origin_y_;
  int origin_h_ = 0;
  int limit_ = 0;
};

}  // namespace quorvel::window
