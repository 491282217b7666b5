#pragma once
// The pieces of the models list: the clickable header of the list and of
// each model family, and the card of one model file.

#include <QFrame>
#include <QJsonObject>
#include <QString>
#include <functional>

class QLabel;
class QMenu;

namespace quorvel::window {

// A bar with a caret, a name and a count; a left press emits `clicked`.
// The master header names the whole "Models" section.
class SidebarHeader : public QFrame {
  Q_OBJECT

 public:
  explicit SidebarHeader(const QString& name, bool master = false, QWidget* parent = nullptr);

  // The caret for `is_open`, the count, and whether the loaded model is
  // among those counted.
  void set_state(bool is_open, int count, bool has_loaded = false);

  QLabel* caret() const { return caret_; }
  QLabel* name_label() const { return name_; }
  QLabel* count() const { return count_; }

 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QLabel* caret_;
  QLabel* name_;
  QLabel* count_;
};

// One model file of /api/tags: its name, size and quantisation, cautions,
// and a badge for its state. A left press calls `on_click`; the context
// menu offers the compatibility check, which calls `on_check`.
class ModelCard : public QFrame {
  Q_OBJECT

 public:
  using Action = std::function<void(const QJsonObject&)>;

  ModelCard(const QJsonObject& model, Action on_click, Action on_check, QWidget* parent = nullptr);

  const QJsonObject& model() const { return model_; }
  // The context menu: the one entry that runs the check.
  QMenu* make_menu();
  QLabel* meta() const { return meta_; }
  QLabel* badge() const { return badge_; }
  // The quantisation caution, or nothing.
  QLabel* caution() const { return caution_; }
  // The "won't run" note, or nothing.
  QLabel* unsupported_note() const { return unsupported_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  QJsonObject model_;
  Action on_click_;
  Action on_check_;
  QLabel* meta_;
  QLabel* badge_;
  QLabel* caution_ = nullptr;
  QLabel* unsupported_ = nullptr;
};

// A model record's verdict: "ok", "unsupported" or "untested" (also for
// an absent one), lower-cased.
QString verdict_of(const QJsonObject& model);

}  // namespace quorvel::window
