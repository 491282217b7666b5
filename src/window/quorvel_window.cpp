/*
 * Runs the frameless main window. The constructor reads the chat font size from QSettings, builds
 * the title bar and a splitter holding sidebar and chat area, applies the accent and pings the
 * engine every three seconds. Every successful ping refreshes the system facts; the first one also
 * loads stored settings, triggers the first model fetch and checks for a welcome. The window
 * relays signals between the models sidebar, the chat area and itself. It rebuilds the application
 * style sheet from the accent, shows toasts, and handles maximising and edge resizing itself
 * through an application-wide event filter.
 */
#include "window/quorvel_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QNetworkReply>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "window/caption_button.h"
#include "window/chat_area.h"
#include "window/composer.h"
#include "window/messages_view.h"
#include "window/models_sidebar.h"
#include "window/controls.h"
#include "window/icons.h"
#include "window/palette.h"
#include "window/stored_settings.h"
#include "window/theme.h"
#include "window/title_bar.h"

namespace quorvel::window {

namespace {

constexpr int PING_MS = 3000;
constexpr int EDGE = 6;  // pixels along the border that resize the window
// Width bounds that place_in_split gives to the widget in splitter slot 0.
constexpr int SIDEBAR_MIN = 200, SIDEBAR_MAX = 420;

// The styled background lets style sheet rules for `name` paint the widget; the caller becomes its
// owner.
QWidget* placeholder(const char* name) {
  auto* w = new QWidget;
  w->setObjectName(QString::fromLatin1(name));
  w->setAttribute(Qt::WA_StyledBackground);
  return w;
}

// Top-left and bottom-right corners take the forward diagonal, the other two corners the back
// diagonal, and a left or right edge alone the horizontal cursor. Anything else, meaning a top or
// bottom edge alone, takes the vertical cursor.
Qt::CursorShape edge_cursor(Qt::Edges e) {
  if (e == (Qt::TopEdge | Qt::LeftEdge) || e == (Qt::BottomEdge | Qt::RightEdge)) return Qt::SizeFDiagCursor;
  if (e == (Qt::TopEdge | Qt::RightEdge) || e == (Qt::BottomEdge | Qt::LeftEdge)) return Qt::SizeBDiagCursor;
  if (e & (Qt::LeftEdge | Qt::RightEdge)) return Qt::SizeHorCursor;
  return Qt::SizeVerCursor;
}

}  // namespace

QuorvelWindow::QuorvelWindow(const QString& base, QWidget* parent)
    : QWidget(parent), engine_(new Engine(base, this)) {
  // The font size is read before any widget is built, so build_sidebar_and_chat can hand it to the
  // messages view.
  QSettings prefs(QString::fromLatin1(SETTINGS_ORG), QString::fromLatin1(SETTINGS_APP));
  state_.chat_font_px = chat_font_px_from(prefs.value(QString::fromLatin1(CHAT_FONT_PX_KEY)));

  setObjectName(QStringLiteral("root"));
  setAttribute(Qt::WA_StyledBackground);
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setWindowTitle(QString::fromUtf8(APP_NAME.data()));
  resize(1120, 740);
  setMinimumSize(840, 540);
  setWindowIcon(make_app_icon(state_.accent));

  title_bar_ = new QuorvelTitleBar(this);
  connect(title_bar_, &QuorvelTitleBar::minimise_clicked, this, &QWidget::showMinimized);
  connect(title_bar_, &QuorvelTitleBar::maximise_clicked, this, &QuorvelWindow::toggle_max);
  connect(title_bar_, &QuorvelTitleBar::double_clicked, this, &QuorvelWindow::toggle_max);
  connect(title_bar_, &QuorvelTitleBar::close_clicked, this, &QWidget::close);
  connect(title_bar_, &QuorvelTitleBar::drag_starting, this, &QuorvelWindow::unmaximise_under);
  // Unknown icon kinds do nothing.
  connect(title_bar_, &QuorvelTitleBar::icon_clicked, this, [this](const QString& kind) {
    if (kind == u"cloud") _open_cloud();
    if (kind == u"globe") _open_internet();
    if (kind == u"memory") _open_memory();
    if (kind == u"gear") _open_settings();
  });

  auto* content = new QVBoxLayout(this);
  // The title bar is not in this layout; the top margin leaves its strip free, and resizeEvent
  // places the bar over it.
  content->setContentsMargins(0, QuorvelTitleBar::HEIGHT, 0, 0);
  content->setSpacing(0);
  split_ = new QSplitter(Qt::Horizontal, this);
  split_->setObjectName(QStringLiteral("split"));
  split_->setHandleWidth(1);
  split_->setChildrenCollapsible(false);
  // Placeholders fill both splitter slots so that place_in_split can later swap in the real
  // widgets with replaceWidget.
  sidebar_ = placeholder("sidebar");
  chat_area_ = placeholder("chatArea");
  split_->addWidget(sidebar_);
  split_->addWidget(chat_area_);
  place_in_split(sidebar_, sidebar_, 0);
  place_in_split(chat_area_, chat_area_, 1);
  // 248 + 872 = 1120, the starting window width.
  split_->setSizes({248, 872});
  content->addWidget(split_);
  build_sidebar_and_chat();

  title_bar_->raise();
  // With persist false, start-up applies the accent without posting it to the engine.
  _apply_accent(state_.accent, false);

  ping_timer_.setInterval(PING_MS);
  connect(&ping_timer_, &QTimer::timeout, this, &QuorvelWindow::_ping);
  ping_timer_.start();
  // An immediate ping sets the status without waiting for the first timeout.
  _ping();

  auto* copy = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+C")), this);
  connect(copy, &QShortcut::activated, this, &QuorvelWindow::copy_conversation_wanted);
  auto* full = new QShortcut(QKeySequence(Qt::Key_F11), this);
  connect(full, &QShortcut::activated, this, [this] { isFullScreen() ? showNormal() : showFullScreen(); });

  // Filtering the whole application is what routes mouse events aimed at the window's QWindow into
  // eventFilter; the destructor removes the filter.
  qApp->installEventFilter(this);
}

QuorvelWindow::~QuorvelWindow() {
  // qApp is checked because the window may outlive the application object.
  if (qApp) qApp->removeEventFilter(this);
}

// `slot` is the member pointer for that splitter position. A different widget replaces it at
// `index`, and the old one is deleted later. Slot 0 gets the sidebar width bounds and stretch 0,
// so only the chat area grows when the window widens.
void QuorvelWindow::place_in_split(QWidget*& slot, QWidget* widget, int index) {
  if (widget != slot) {
    split_->replaceWidget(index, widget);
    slot->deleteLater();
    slot = widget;
  }
  if (index == 0) {
    widget->setMinimumWidth(SIDEBAR_MIN);
    widget->setMaximumWidth(SIDEBAR_MAX);
  }
  split_->setStretchFactor(index, index == 0 ? 0 : 1);
}

void QuorvelWindow::build_sidebar_and_chat() {
  // Both are built without a parent; the splitter takes them over in set_sidebar and
  // set_chat_area.
  models_ = new ModelsSidebar(*engine_, state_);
  chat_ = new ChatArea(*engine_, state_);
  set_sidebar(models_);
  set_chat_area(chat_);
  chat_->view()->set_chat_font_px(state_.chat_font_px);

  // Models are fetched only once the engine has first answered a ping.
  connect(this, &QuorvelWindow::first_connection, models_, &ModelsSidebar::fetch_models);
  connect(this, &QuorvelWindow::system_loaded, chat_,
          [this] { ChatArea::set_stat(chat_->context_figure(), context_figure(state_.model_max_ctx)); });
  connect(this, &QuorvelWindow::chat_font_px_changed, chat_->view(), &MessagesView::set_chat_font_px);
  connect(this, &QuorvelWindow::copy_conversation_wanted, chat_, &ChatArea::copy_conversation);
  connect(models_, &ModelsSidebar::toast_requested, this, &QuorvelWindow::_toast);
  connect(chat_, &ChatArea::toast_requested, this, &QuorvelWindow::_toast);
  connect(models_, &ModelsSidebar::model_figure_changed, chat_,
          [this](const QString& value) { ChatArea::set_stat(chat_->model_figure(), value); });
  connect(models_, &ModelsSidebar::system_facts_wanted, this, &QuorvelWindow::_fetch_system);
  connect(models_, &ModelsSidebar::welcome_requested, this, &QuorvelWindow::show_welcome);
}

void QuorvelWindow::set_sidebar(QWidget* sidebar) {
  // Saving and restoring the sizes keeps the divider where the user left it across the swap.
  const auto sizes = split_->sizes();
  place_in_split(sidebar_, sidebar, 0);
  split_->setSizes(sizes);
}

void QuorvelWindow::set_chat_area(QWidget* chat_area) {
  const auto sizes = split_->sizes();
  place_in_split(chat_area_, chat_area, 1);
  split_->setSizes(sizes);
  title_bar_->raise();
}

// ---- connection ------------------------------------------------------------

void QuorvelWindow::_ping() {
  // An offline reply only updates the status; nothing is fetched.
  engine_->ping([this](bool online) {
    title_bar_->set_status(online, online ? QStringLiteral("Server online") : QStringLiteral("Server offline"));
    emit status_changed(online);
    if (!online) return;
    // accent_loaded marks the first successful ping. Once it is set, later pings (even after the
    // server drops and returns) only refresh the system facts.
    if (!state_.accent_loaded) {
      state_.accent_loaded = true;
      _load_settings();
      _fetch_system();
      emit first_connection();
      _maybe_welcome();
    } else {
      _fetch_system();
    }
  });
}

void QuorvelWindow::_load_settings() {
  engine_->get(QStringLiteral("/api/settings"), [this](const QJsonValue& reply) {
    const QJsonObject r = reply.toObject();
    // An empty or non-object reply leaves everything as it was.
    if (r.isEmpty()) return;
    const StoredSwitches s = read_stored_settings(r.value("config").toObject(), state_);
    // persist is false because the accent has just come from the engine.
    _apply_accent(s.accent, false);
    _set_icon_on(title_bar_->icon_button(QStringLiteral("globe")), s.internet_enabled);
    _set_icon_on(title_bar_->icon_button(QStringLiteral("cloud")), s.cloud_enabled);
    emit settings_loaded();
  });
}

void QuorvelWindow::_fetch_system() {
  engine_->get(QStringLiteral("/api/system"), [this](const QJsonValue& reply) {
    const QJsonObject r = reply.toObject();
    if (r.isEmpty()) return;
    // A missing max_ctx stores 0.
    state_.model_max_ctx = r.value("max_ctx").toInt(0);
    emit system_loaded();
  });
}

void QuorvelWindow::_maybe_welcome() {
  // Runs at most once per window.
  if (welcome_checked_) return;
  welcome_checked_ = true;
  engine_->get(QStringLiteral("/api/welcome"), [this](const QJsonValue& reply) {
    const QJsonObject r = reply.toObject();
    if (r.isEmpty()) return;
    // The welcome appears only when the engine reports no earlier welcome and zero models.
    if (r.value("welcomed").toBool() || r.value("model_count").toInt(0) != 0) return;
    show_welcome();
  });
}

void QuorvelWindow::show_welcome() { emit welcome_wanted(); }

void QuorvelWindow::_open_settings() { emit dialog_wanted(QStringLiteral("settings")); }
void QuorvelWindow::_open_internet() { emit dialog_wanted(QStringLiteral("internet")); }
void QuorvelWindow::_open_cloud() { emit dialog_wanted(QStringLiteral("cloud")); }
void QuorvelWindow::_open_memory() { emit dialog_wanted(QStringLiteral("memory")); }

// ---- look ------------------------------------------------------------------

void QuorvelWindow::_apply_accent(const QString& hex, bool persist) {
  state_.accent = hex;
  const AccentColours c = accent_colours(hex);
  // Setting the sheet on qApp restyles every widget in the application, dialogs included.
  qApp->setStyleSheet(build_qss(c.accent, c.fg, c.dim, c.b25));
  QPalette pal = qApp->palette();
  pal.setColor(QPalette::Link, QColor(hex));
  qApp->setPalette(pal);
  setWindowIcon(make_app_icon(hex));
  title_bar_->set_accent(hex);
  // Null entries in the list are skipped.
  for (const auto& t : std::as_const(_toggles))
    if (t) t->set_accent(hex);
  // Only calls with persist true store the accent in the engine.
  if (persist) engine_->post(QStringLiteral("/api/appearance"), QJsonObject{{"accent", hex}});
  emit accent_changed(hex);
}

void QuorvelWindow::register_toggle(ToggleSwitch* toggle) {
  // Null entries are pruned on each registration so the list does not collect dead items, and the
  // new toggle takes the current accent at once.
  _toggles.removeAll(nullptr);
  toggle->set_accent(state_.accent);
  _toggles.append(toggle);
}

void QuorvelWindow::_set_icon_on(QPushButton* button, bool on) {
  if (!button) return;
  // The "on" property is text for style sheet selectors; the button is repolished so the sheet
  // sees the change, and the title bar redraws its icons.
  button->setProperty("on", on ? QStringLiteral("true") : QStringLiteral("false"));
  _repolish(button);
  title_bar_->_reicon();
}

void QuorvelWindow::set_chat_font_px(int px) {
  // Out-of-range sizes are clamped and then stored under the same key the constructor reads.
  px = std::clamp(px, CHAT_FONT_PX_MIN, CHAT_FONT_PX_MAX);
  state_.chat_font_px = px;
  QSettings(QString::fromLatin1(SETTINGS_ORG), QString::fromLatin1(SETTINGS_APP))
      .setValue(QString::fromLatin1(CHAT_FONT_PX_KEY), px);
  emit chat_font_px_changed(px);
}

void QuorvelWindow::_toast(const QString& msg, bool err) {
  auto* toast = new QLabel(msg, this);
  toast->setObjectName(QStringLiteral("toast"));
  toast->setProperty("err", err ? QStringLiteral("true") : QStringLiteral("false"));
  toast->setWordWrap(true);
  toast->setAlignment(Qt::AlignCenter);
  // Example: a 1120-wide window caps the toast at 560; a 600-wide one caps it at 540.
  toast->setMaximumWidth(std::min(560, width() - 60));
  _repolish(toast);
  toast->adjustSize();
  // The toast is centred horizontally and sits 36 pixels above the bottom, but never closer than
  // 20 pixels to the left or top edge.
  const int x = std::max(20, (width() - toast->width()) / 2);
  const int y = std::max(20, height() - 36 - toast->height());
  toast->move(x, y);
  toast->show();
  toast->raise();
  // Errors stay 7 seconds and other messages 3.5; the toast is a child of the window, so closing
  // the window also removes it.
  QTimer::singleShot(err ? 7000 : 3500, toast, &QObject::deleteLater);
}

// ---- geometry --------------------------------------------------------------

void QuorvelWindow::maximise() {
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  // The normal geometry is saved only when not already maximised, so a second maximise cannot
  // overwrite it with the screen size.
  if (!is_max_) restore_geometry_ = geometry();
  setGeometry(screen->availableGeometry());
  is_max_ = true;
}

void QuorvelWindow::restore() {
  // If the window was never maximised, the geometry stays as it is and only the flag clears.
  if (restore_geometry_.isValid()) setGeometry(restore_geometry_);
  is_max_ = false;
}

void QuorvelWindow::toggle_max() { is_max_ ? restore() : maximise(); }

// Dragging a maximised window takes it back to its own size first, under the
// pointer at the same place along the bar.
void QuorvelWindow::unmaximise_under(const QPoint& global) {
  if (!is_max_) return;
  const QRect before = geometry();
  restore();
  if (!restore_geometry_.isValid()) return;
  // Example: a maximised window at x 0 and 1920 wide, grabbed at x 960, gives along 0.5. After
  // restoring to 1120 wide it moves to x 960 − 560 = 400, keeping the pointer mid-bar.
  const double along = before.width() > 0 ? double(global.x() - before.x()) / before.width() : 0.5;
  move(global.x() - int(along * width()), std::max(before.y(), global.y() - QuorvelTitleBar::HEIGHT / 2));
}

void QuorvelWindow::resizeEvent(QResizeEvent* e) {
  // The title bar sits outside the layout, so each resize sets its width by hand.
  title_bar_->setGeometry(0, 0, width(), QuorvelTitleBar::HEIGHT);
  title_bar_->raise();
  QWidget::resizeEvent(e);
  // chat_ is checked because a resize can arrive before build_sidebar_and_chat has set it.
  if (chat_) chat_->composer()->reclamp();
}

void QuorvelWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // The logo is drawn for one pixel ratio: draw it again on a screen of
  // another.
  if (QWindow* handle = windowHandle())
    connect(handle, &QWindow::screenChanged, this, &QuorvelWindow::redraw_images, Qt::UniqueConnection);
}

// set_accent redraws the title bar's images at the new screen's pixel ratio.
void QuorvelWindow::redraw_images() { title_bar_->set_accent(state_.accent); }

void QuorvelWindow::closeEvent(QCloseEvent* e) {
  // Any reply still streaming is aborted before the window closes.
  if (state_.gen_reply) state_.gen_reply->abort();
  QWidget::closeEvent(e);
}

Qt::Edges QuorvelWindow::edges_at(const QPoint& global) const {
  // A maximised or full-screen window offers no resize edges.
  if (is_max_ || isFullScreen()) return {};
  const QRect g = geometry();
  Qt::Edges e;
  // A point within EDGE pixels inside any side counts as that edge; two sides at once make a
  // corner.
  if (global.x() < g.left() + EDGE) e |= Qt::LeftEdge;
  if (global.x() > g.right() - EDGE) e |= Qt::RightEdge;
  if (global.y() < g.top() + EDGE) e |= Qt::TopEdge;
  if (global.y() > g.bottom() - EDGE) e |= Qt::BottomEdge;
  return e;
}

// Frameless windows get no border from the window manager: the window's own
// edges resize it, through the window manager when it offers that.
bool QuorvelWindow::eventFilter(QObject* watched, QEvent* event) {
  // Only mouse events aimed at this window's own QWindow are handled; everything else passes
  // through.
  if (watched != windowHandle()) return false;
  const auto type = event->type();
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease)
    return false;
  auto* me = static_cast<QMouseEvent*>(event);
  const QPoint global = me->globalPosition().toPoint();

  // During a manual resize, the new rectangle is built from the geometry at the press plus the
  // pointer's travel. The left and top edges stop where the width or height would drop below the
  // minimum, and a button release ends the resize; both events are consumed.
  if (manual_edges_) {
    if (type == QEvent::MouseButtonRelease) {
      manual_edges_ = {};
      return true;
    }
    if (type == QEvent::MouseMove) {
      QRect g = press_geometry_;
      const QPoint d = global - press_pos_;
      if (manual_edges_ & Qt::LeftEdge) g.setLeft(std::min(g.left() + d.x(), g.right() - minimumWidth()));
      if (manual_edges_ & Qt::RightEdge) g.setRight(g.right() + d.x());
      if (manual_edges_ & Qt::TopEdge) g.setTop(std::min(g.top() + d.y(), g.bottom() - minimumHeight()));
      if (manual_edges_ & Qt::BottomEdge) g.setBottom(g.bottom() + d.y());
      setGeometry(g);
      return true;
    }
  }

  const Qt::Edges edges = edges_at(global);
  // With no button down, hovering pushes one override cursor on entering an edge, changes it while
  // moving along edges, and pops it on leaving. edge_cursor_ keeps the pushes and pops balanced.
  // The event still passes on to the widget under the pointer.
  if (type == QEvent::MouseMove && me->buttons() == Qt::NoButton) {
    if (edges && !edge_cursor_) {
      QGuiApplication::setOverrideCursor(edge_cursor(edges));
      edge_cursor_ = true;
    } else if (edges && edge_cursor_) {
      QGuiApplication::changeOverrideCursor(edge_cursor(edges));
    } else if (!edges && edge_cursor_) {
      QGuiApplication::restoreOverrideCursor();
      edge_cursor_ = false;
    }
    return false;
  }
  // A left press on an edge asks the window manager to resize. If it refuses, the manual resize
  // above takes over from this press. The press is consumed either way.
  if (type == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && edges) {
    if (!windowHandle()->startSystemResize(edges)) {
      manual_edges_ = edges;
      press_geometry_ = geometry();
      press_pos_ = global;
    }
    return true;
  }
  return false;
}

}  // namespace quorvel::window
