/*
 * Builds the custom title bar row from left to right: logo, app name, a stretch, four icon
 * buttons, a status pill with dot and text, then three caption buttons. Clicks on these buttons
 * are forwarded as the bar's own signals. Icon buttons carry "kind" and "on" properties:
 * icon_button finds a button by "kind", and _reicon reads "on" to pick each glyph's colour, so
 * callers that change "on" must call _reicon afterwards. set_accent pushes one accent string into
 * the logo, caption buttons, dot and glyphs. The mouse handlers turn a left press that travels
 * past the drag distance into a window move, asking the window system first and moving the window
 * by hand only if that fails.
 */
#include "window/title_bar.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

#include "window/caption_button.h"
#include "window/icons.h"
#include "window/palette.h"
#include "window/status_dot.h"
#include "window/theme.h"

namespace quorvel::window {

namespace {

// One icon button: kind becomes both the "kind" property and the argument of icon_clicked, and tip
// is its tooltip.
struct IconSpec {
  const char* kind;
  const char* tip;
};
// This order is the order of buttons_ and of the buttons on screen, left to right.
constexpr std::array<IconSpec, 4> ICONS{{
    {"cloud", "Cloud model"},
    {"globe", "Internet"},
    {"memory", "Memory"},
    {"gear", "Settings"},
}};
// Roles passed to CaptionButton; their order fixes captions_[0..2], which the constructor wires to
// minimise, maximise and close.
constexpr std::array<const char*, 3> CAPTIONS{"min", "max", "close"};
// Glyph edge in pixels, used both as the button's icon size and as the size make_glyph_icon draws,
// so the icon is not rescaled.
constexpr int GLYPH = 17;

}  // namespace

QuorvelTitleBar::QuorvelTitleBar(QWidget* parent) : QWidget(parent), accent_(QString::fromUtf8(ACCENT_DEFAULT.data())) {
  setObjectName(QStringLiteral("titlebar"));
  // Without WA_StyledBackground a plain QWidget would not paint the style sheet's background for
  // "titlebar".
  setAttribute(Qt::WA_StyledBackground);
  setFixedHeight(HEIGHT);

  auto* row = new QHBoxLayout(this);
  // Left margin only, so the caption buttons end at the bar's right edge.
  row->setContentsMargins(16, 0, 0, 0);
  row->setSpacing(10);

  logo_ = new QLabel(this);
  logo_->setObjectName(QStringLiteral("logoMark"));
  logo_->setFixedSize(28, 28);
  row->addWidget(logo_, 0, Qt::AlignVCenter);

  name_ = new QLabel(QString::fromUtf8(APP_NAME.data()), this);
  name_->setObjectName(QStringLiteral("appName"));
  row->addWidget(name_, 0, Qt::AlignVCenter);
  row->addStretch(1);

  for (std::size_t i = 0; i < ICONS.size(); ++i) {
    auto* b = new QPushButton(this);
    b->setObjectName(QStringLiteral("iconBtn"));
    b->setFixedSize(30, 30);
    b->setIconSize(QSize(GLYPH, GLYPH));
    b->setCursor(Qt::PointingHandCursor);
    b->setToolTip(QString::fromUtf8(ICONS[i].tip));
    b->setProperty("kind", QString::fromUtf8(ICONS[i].kind));
    // Stored as text; _reicon treats only the string "true" as on.
    b->setProperty("on", QStringLiteral("false"));
    b->setFocusPolicy(Qt::NoFocus);
    // The kind is captured by value per button, so each lambda emits its own kind.
    connect(b, &QPushButton::clicked, this, [this, kind = QString::fromUtf8(ICONS[i].kind)] { emit icon_clicked(kind); });
    buttons_[i] = b;
    row->addWidget(b, 0, Qt::AlignVCenter);
  }

  auto* pill = new QWidget(this);
  pill->setObjectName(QStringLiteral("statusPill"));
  pill->setAttribute(Qt::WA_StyledBackground);
  pill->setFixedHeight(26);
  auto* pill_row = new QHBoxLayout(pill);
  pill_row->setContentsMargins(10, 3, 11, 3);
  pill_row->setSpacing(6);
  dot_ = new StatusDot(pill);
  status_text_ = new QLabel(QStringLiteral("Connecting…"), pill);
  status_text_->setObjectName(QStringLiteral("statusText"));
  pill_row->addWidget(dot_, 0, Qt::AlignVCenter);
  pill_row->addWidget(status_text_, 0, Qt::AlignVCenter);
  row->addWidget(pill, 0, Qt::AlignVCenter);
  row->addSpacing(8);

  for (std::size_t i = 0; i < CAPTIONS.size(); ++i) {
    auto* c = new CaptionButton(QString::fromUtf8(CAPTIONS[i]), this);
    captions_[i] = c;
    row->addWidget(c, 0, Qt::AlignVCenter);
  }
  // Indices follow CAPTIONS: 0 is "min", 1 is "max", 2 is "close".
  connect(captions_[0], &QToolButton::clicked, this, &QuorvelTitleBar::minimise_clicked);
  connect(captions_[1], &QToolButton::clicked, this, &QuorvelTitleBar::maximise_clicked);
  connect(captions_[2], &QToolButton::clicked, this, &QuorvelTitleBar::close_clicked);

  logo_->setPixmap(make_logo_pixmap(accent_, 28));
  // First glyph paint; every "on" is still "false", so all glyphs start in TEXT1.
  _reicon();
}

// Linear search over the four buttons by "kind"; an unknown kind gives nullptr.
QPushButton* QuorvelTitleBar::icon_button(const QString& kind) const {
  for (auto* b : buttons_)
    if (b->property("kind").toString() == kind) return b;
  return nullptr;
}

// Same search over the caption buttons by role; nullptr when none matches.
CaptionButton* QuorvelTitleBar::caption_button(const QString& role) const {
  for (auto* c : captions_)
    if (c->role() == role) return c;
  return nullptr;
}

void QuorvelTitleBar::set_status(bool online, const QString& text) {
  dot_->set_online(online);
  status_text_->setText(text);
}

QString QuorvelTitleBar::status_text() const { return status_text_->text(); }

// accent_ is stored first because _reicon below reads it.
void QuorvelTitleBar::set_accent(const QString& accent) {
  accent_ = accent;
  logo_->setPixmap(make_logo_pixmap(accent_, 28, devicePixelRatioF()));
  for (auto* c : captions_) c->set_colour(accent_);
  dot_->set_accent(accent_);
  _reicon();
}

void QuorvelTitleBar::_reicon() {
  const QString off = QString::fromUtf8(TEXT1.data());
  for (auto* b : buttons_) {
    const bool on = b->property("on").toString() == u"true";
    b->setIcon(make_glyph_icon(b->property("kind").toString(), on ? accent_ : off, GLYPH));
  }
}

// Only left presses begin tracking; others go to QWidget. Accepting keeps the press from
// propagating to the parent.
void QuorvelTitleBar::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  pressed_ = true;
  press_global_ = e->globalPosition().toPoint();
  e->accept();
}

// Two phases. While a manual drag runs, each move puts the window at pointer minus offset.
// Otherwise a pending press waits until the Manhattan distance reaches startDragDistance: with a
// press at (100,10) and a distance of 10, (104,13) gives 7 and nothing happens, while (108,13)
// gives 11 and the drag starts.
void QuorvelTitleBar::mouseMoveEvent(QMouseEvent* e) {
  const QPoint global = e->globalPosition().toPoint();
  if (manual_drag_ && (e->buttons() & Qt::LeftButton)) {
    window()->move(global - drag_offset_);
    return;
  }
  if (!pressed_ || !(e->buttons() & Qt::LeftButton) ||
      (global - press_global_).manhattanLength() < QApplication::startDragDistance())
    return;
  // Cleared so one press starts at most one drag.
  pressed_ = false;
  emit drag_starting(global);
  QWindow* handle = window()->windowHandle();
  // The window moves by hand only when there is no native handle or startSystemMove returns false.
  manual_drag_ = !(handle && handle->startSystemMove());
  // Offset of the pointer from the frame's corner, so the window does not jump: pointer (300,20)
  // with frame at (200,0) gives (100,20); the pointer at (350,40) then puts the window at
  // (250,20).
  drag_offset_ = global - window()->frameGeometry().topLeft();
}

// Any release ends both a pending press and a manual drag.
void QuorvelTitleBar::mouseReleaseEvent(QMouseEvent* e) {
  pressed_ = false;
  manual_drag_ = false;
  QWidget::mouseReleaseEvent(e);
}

// Only left double-clicks emit; other buttons' double-clicks are dropped without reaching QWidget.
void QuorvelTitleBar::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) emit double_clicked();
}

}  // namespace quorvel::window
