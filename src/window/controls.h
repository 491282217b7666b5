#pragma once
// Two small controls the dialogs share.

#include <QCheckBox>
#include <QSlider>

namespace quorvel::window {

// An on/off switch: a check box drawn as a rounded track with a thumb, in
// the accent when on. The whole widget is its hit area.
class ToggleSwitch : public QCheckBox {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);

  // Recolours the switch (an accent change reaches open dialogs this way).
  void set_accent(const QString& colour);
  const QString& accent() const { return accent_; }

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool hitButton(const QPoint&) const override;

 private:
  QString accent_;
};

// A horizontal slider that leaves the mouse wheel to its page, so scrolling
// a settings page never moves a value.
class NoScrollSlider : public QSlider {
  Q_OBJECT

 public:
  explicit NoScrollSlider(QWidget* parent = nullptr);

 protected:
  void wheelEvent(QWheelEvent* event) override;
};

}  // namespace quorvel::window
