#pragma once
// The desktop window: a frameless window with its own title bar, the
// sidebar and the chat area side by side below it, the connection status,
// the accent, toasts and its own maximised state.
//
// It pings the engine every 3 s and once at start. The first answer of the
// window's life brings the stored appearance and settings, the system
// facts, then the model and chat lists (first_connection()), then the
// welcome check; later answers refresh only the system facts. While the
// engine does not answer, the window keeps running and says so.

#include <QList>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include "window/engine_client.h"
#include "window/window_state.h"

class QPushButton;
class QSplitter;

namespace quorvel::window {

class ChatArea;
class ModelsSidebar;
class QuorvelTitleBar;
class ToggleSwitch;

class QuorvelWindow : public QWidget {
  Q_OBJECT

 public:
  explicit QuorvelWindow(const QString& base, QWidget* parent = nullptr);
  ~QuorvelWindow() override;

  Engine& engine() { return *engine_; }
  WindowState& state() { return state_; }
  QuorvelTitleBar* title_bar() const { return title_bar_; }

  // The two places of the splitter. Until the real sidebar and chat area are
  // set, empty placeholders (object names "sidebar" and "chatArea") hold
  // them; setting one replaces its placeholder and keeps the splitter's
  // sizes and limits (sidebar 200-420 wide, the chat area takes the rest).
  void set_sidebar(QWidget* sidebar);
  void set_chat_area(QWidget* chat_area);
  QWidget* sidebar() const { return sidebar_; }
  QWidget* chat_area() const { return chat_area_; }
  // The sidebar's models section and the conversation with its composer,
  // which the window places in those two slots.
  ModelsSidebar* models() const { return models_; }
  ChatArea* chat() const { return chat_; }

  // A transient notice near the bottom: 3.5 s, or 7 s for an error. A new
  // one is drawn over an older one.
  void _toast(const QString& msg, bool err = false);

  // Recolours the whole window in `hex`; with `persist` the engine stores it.
  void _apply_accent(const QString& hex, bool persist = true);

  // The conversation text size, clamped to 12-22 and kept in the user's
  // settings store.
  void set_chat_font_px(int px);

  // Sets a title-bar button's "on" state and recolours the glyphs.
  void _set_icon_on(QPushButton* button, bool on);

  // Switches of open dialogs, recoloured with every accent change.
  void register_toggle(ToggleSwitch* toggle);

  // Asks for the welcome; the welcome dialog answers welcome_wanted() and
  // the model list is read again when it closes.
  void show_welcome();
  void _fetch_system();

  // The window's own maximised state: the screen's work area, and back to
  // the geometry from before.
  void maximise();
  void restore();
  void toggle_max();
  bool is_maximised() const { return is_max_; }

  // The title bar's dialog buttons. The dialogs announce themselves through
  // dialog_wanted() until they are built here.
  void _open_settings();
  void _open_internet();
  void _open_cloud();
  void _open_memory();

 signals:
  // Online or offline after each ping.
  void status_changed(bool online);
  // The first answer of the window's life: read the model list, then the
  // chat list.
  void first_connection();
  // The stored settings arrived (state().gen, context_size, cloud_enabled).
  void settings_loaded();
  // /api/system answered (state().model_max_ctx).
  void system_loaded();
  void accent_changed(const QString& accent);
  void chat_font_px_changed(int px);
  void welcome_wanted();
  void dialog_wanted(const QString& kind);
  // Ctrl+Shift+C.
  void copy_conversation_wanted();

 protected:
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void closeEvent(QCloseEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _ping();
  void _load_settings();
  void _maybe_welcome();
  void place_in_split(QWidget*& slot, QWidget* widget, int index);
  void build_sidebar_and_chat();
  void unmaximise_under(const QPoint& global);
  void redraw_images();
  Qt::Edges edges_at(const QPoint& global) const;

  Engine* engine_;
  WindowState state_;
  QuorvelTitleBar* title_bar_;
  QSplitter* split_;
  QWidget* sidebar_;
  QWidget* chat_area_;
  ModelsSidebar* models_ = nullptr;
  ChatArea* chat_ = nullptr;
  QTimer ping_timer_;
  QList<QPointer<ToggleSwitch>> _toggles;
  bool is_max_ = false;
  QRect restore_geometry_;
  bool welcome_checked_ = false;
  // An edge resize the window manager does not do for us.
  Qt::Edges manual_edges_;
  QRect press_geometry_;
  QPoint press_pos_;
  bool edge_cursor_ = false;
};

}  // namespace quorvel::window
