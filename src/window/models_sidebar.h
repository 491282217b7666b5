#pragma once
// The left column of the window and its upper half: the "Models" section,
// which lists the engine's model files grouped by family under headers
// that fold open and shut, filters them, and loads, unloads and checks a
// model through the engine. The lower half (the chats) goes below it.

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace quorvel::window {

class Engine;
class ModelCard;
class SidebarHeader;
struct WindowState;

class ModelsSidebar : public QWidget {
  Q_OBJECT

 public:
  ModelsSidebar(Engine& engine, WindowState& state, QWidget* parent = nullptr);

  // Opens or closes the "Models" section.
  void toggle_models();
  // Re-reads the list from the engine.
  void fetch_models();
  // Rebuilds the list from the last listing, the filter and the open family.
  void render_models();
  // Opens `family`, or closes it when it is the open one.
  void toggle_cat(const QString& family);
  // Unloads a loaded model, loads any other.
  void on_model_click(const QJsonObject& model);
  void check_model(const QJsonObject& model);
  void load_model(const QString& name);
  void unload_model();

  // Where the lower half of the column goes.
  QVBoxLayout* lower() const { return lower_; }

  SidebarHeader* master_header() const { return master_; }
  QWidget* body() const { return body_; }
  QLineEdit* filter() const { return filter_; }
  QScrollArea* list() const { return list_; }
  // The family headers and cards now in the list, in order.
  QList<SidebarHeader*> family_headers() const;
  QList<ModelCard*> cards() const;
  // The text shown in place of cards ("No match", "No models yet…"), or
  // nothing.
  QLabel* notice() const;

 signals:
  void toast_requested(const QString& message, bool error);
  // The "Model" figure of the stats bar: a file name, or "—".
  void model_figure_changed(const QString& value);
  // A load or unload ended: the system facts may have changed.
  void system_facts_wanted();
  // The user asked how to get models.
  void welcome_requested();

 private:
  void apply_models_layout();
  void clear_list();

  Engine& engine_;
  WindowState& state_;

  QWidget* section_;
  SidebarHeader* master_;
  QWidget* body_;
  QLineEdit* filter_;
  QScrollArea* list_;
  QVBoxLayout* list_column_;
  QVBoxLayout* column_;
  QWidget* lower_area_;
  QVBoxLayout* lower_;
  QPointer<QLabel> notice_;
};

}  // namespace quorvel::window
