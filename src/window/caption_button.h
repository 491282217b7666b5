#pragma once
// The title bar's own minimise, maximise and close buttons, painted in the
// accent. Close turns red under the pointer.

#include <QToolButton>

namespace quorvel::window {

class CaptionButton : public QToolButton {
  Q_OBJECT

 public:
  // `role` is "min", "max" or "close".
  CaptionButton(const QString& role, QWidget* parent = nullptr);

  const QString& role() const { return role_; }
  void set_colour(const QString& colour);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QString role_;
  QString colour_ = QStringLiteral("#e8e8ec");
  bool hover_ = false;
};

}  // namespace quorvel::window
