#pragma once
// The window's own title bar: logo and name, the four dialog buttons, the
// connection pill and the caption buttons. Dragging the bar moves the
// window; double-clicking it toggles the window's own maximised state.

#include <QPoint>
#include <QWidget>

#include <array>

class QLabel;
class QPushButton;

namespace quorvel::window {

class CaptionButton;
class StatusDot;

class QuorvelTitleBar : public QWidget {
  Q_OBJECT

 public:
  static constexpr int HEIGHT = 48;

  explicit QuorvelTitleBar(QWidget* parent = nullptr);

  // The dialog buttons by glyph kind: "cloud", "globe", "memory", "gear".
  QPushButton* icon_button(const QString& kind) const;
  const std::array<QPushButton*, 4>& icon_buttons() const { return buttons_; }
  CaptionButton* caption_button(const QString& role) const;

  // The pill: online or offline with its text.
  void set_status(bool online, const QString& text);
  QString status_text() const;
  StatusDot* status_dot() const { return dot_; }

  // Repaints everything drawn in the accent: logo, glyphs, caption buttons,
  // dot.
  void set_accent(const QString& accent);

  // Recolours the four glyphs: the accent where the button's "on" property
  // is "true", else the secondary text colour.
  void _reicon();

 signals:
  void icon_clicked(const QString& kind);
  void minimise_clicked();
  void maximise_clicked();
  void close_clicked();
  void double_clicked();
  // A drag of the bar is about to move the window, the pointer at `global`.
  void drag_starting(const QPoint& global);

 protected:
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;

 private:

  QLabel* logo_;
  QLabel* name_;
  std::array<QPushButton*, 4> buttons_{};
  StatusDot* dot_;
  QLabel* status_text_;
  std::array<CaptionButton*, 3> captions_{};
  QString accent_;
  // A press on the bar becomes a drag once the pointer has moved far
  // enough, so a double-click stays a double-click.
  bool pressed_ = false;
  QPoint press_global_;
  // A drag the window manager does not move for us.
  bool manual_drag_ = false;
  QPoint drag_offset_;
};

}  // namespace quorvel::window
