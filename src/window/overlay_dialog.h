#pragma once
// The frame of every full-window dialog: it covers the window exactly,
// dims it, and centres a card with a title, a close button and a scrolling
// column the dialog fills. A press outside the card, the close button and
// Escape all cancel it.

#include <QDialog>

class QFrame;
class QLabel;
class QVBoxLayout;

namespace quorvel::window {

class Engine;
class QuorvelWindow;

class OverlayDialog : public QDialog {
  Q_OBJECT

 public:
  // `width` is the card width asked for; the card gets at most the window's
  // width less 80 and never less than 460.
  OverlayDialog(QuorvelWindow* win, const QString& title, int width = 600);

  QuorvelWindow* win;
  Engine* eng;
  QFrame* card() const { return card_; }
  // The column the dialog's content goes into.
  QVBoxLayout* col;

 protected:
  void showEvent(QShowEvent*) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;

 private:
  void place();

  int width_;
  QFrame* card_;
};

}  // namespace quorvel::window
