/*
 * Builds the pieces of the models list from JSON model records. SidebarHeader is a clickable row;
 * set_state sets its caret, its count and its hasloaded property, then calls _repolish on it.
 * ModelCard reads name, size_gb, loaded, compat and compat_hint once, when it is built. It shows a
 * title, a line with size and quantisation, an optional caution, an optional unsupported note and
 * a state badge. It calls its two stored callbacks: on_click on a left press and on_check from its
 * context menu.
 */
#include "window/model_card.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "window/text_helpers.h"
#include "window/theme.h"

namespace quorvel::window {

// An absent or non-string compat reads as empty and becomes untested; other values pass through
// lower-cased, so "OK" becomes "ok".
QString verdict_of(const QJsonObject& model) {
  const QString verdict = model.value("compat").toString().toLower();
  return verdict.isEmpty() ? QStringLiteral("untested") : verdict;
}

SidebarHeader::SidebarHeader(const QString& name, bool master, QWidget* parent) : QFrame(parent) {
  setObjectName(master ? "modelsHeader" : "catHeader");
  setCursor(Qt::PointingHandCursor);
  // The master header is slightly taller than the family headers, and the object name picks its
  // style.
  setFixedHeight(master ? 38 : 34);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 0, 10, 0);
  row->setSpacing(8);
  caret_ = new QLabel(QStringLiteral("▸"), this);
  caret_->setObjectName("catCaret");
  name_ = new QLabel(name, this);
  name_->setObjectName(master ? "modelsName" : "catName");
  count_ = new QLabel(QStringLiteral("0"), this);
  count_->setObjectName(master ? "modelsCount" : "catCount");
  count_->setAlignment(Qt::AlignCenter);
  count_->setFixedHeight(18);
  count_->setMinimumWidth(24);
  row->addWidget(caret_);
  row->addWidget(name_);
  row->addStretch();
  row->addWidget(count_);
  // Starts as "false" so style rules that test the property match before set_state first runs.
  setProperty("hasloaded", "false");
}

void SidebarHeader::set_state(bool is_open, int count, bool has_loaded) {
  caret_->setText(is_open ? QStringLiteral("▾") : QStringLiteral("▸"));
  count_->setText(QString::number(count));
  setProperty("hasloaded", has_loaded ? "true" : "false");
  _repolish(this);
}

void SidebarHeader::mousePressEvent(QMouseEvent* event) {
  // The press still reaches QFrame afterwards, unlike ModelCard, which keeps a left press to
  // itself.
  if (event->button() == Qt::LeftButton) emit clicked();
  QFrame::mousePressEvent(event);
}

ModelCard::ModelCard(const QJsonObject& model, Action on_click, Action on_check, QWidget* parent)
    : QFrame(parent), model_(model), on_click_(std::move(on_click)), on_check_(std::move(on_check)) {
  // Missing fields read as empty, 0 and false, so a record without size_gb shows a dash for its
  // size.
  const QString name = model.value("name").toString();
  const double size_gb = model.value("size_gb").toDouble();
  const bool loaded = model.value("loaded").toBool();
  const QString verdict = verdict_of(model);
  const QString hint = model.value("compat_hint").toString();

  setObjectName("modelCard");
  setCursor(Qt::PointingHandCursor);
  setProperty("active", loaded ? "true" : "false");
  // Both properties are strings for the style sheet to match on.
  setProperty("unsupported", verdict == QLatin1String("unsupported") ? "true" : "false");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(11, 9, 11, 9);
  column->setSpacing(2);

  auto* title = new QLabel(basename(name), this);
  title->setObjectName("modelName");
  title->setWordWrap(true);
  column->addWidget(title);

  const std::optional<QString> quant = quant_of(name);
  // Example: 4.1 gives "4.10 GB", and 0 or a missing size gives a dash. When quant_of finds
  // nothing, "GGUF" is shown in place of the quantisation.
  const QString size = size_gb > 0 ? QString::number(size_gb, 'f', 2) + QStringLiteral(" GB") : QStringLiteral("—");
  meta_ = new QLabel(size + QStringLiteral(" · ") + quant.value_or(QStringLiteral("GGUF")), this);
  meta_->setObjectName("modelMeta");
  column->addWidget(meta_);

  // A caution is looked up only when a quantisation was found, from that quantisation and the
  // size.
  if (quant) {
    if (const std::optional<QString> caution = quant_caution(*quant, size_gb)) {
      caution_ = new QLabel(QStringLiteral("⚠ ") + *caution, this);
      caution_->setObjectName("modelCaution");
      caution_->setWordWrap(true);
      column->addWidget(caution_);
    }
  }
  if (verdict == QLatin1String("unsupported")) {
    unsupported_ = new QLabel(
        QStringLiteral("⚠ ") + (hint.isEmpty() ? QStringLiteral("This model may not run in this build.") : hint), this);
    unsupported_->setObjectName("modelUnsupported");
    unsupported_->setWordWrap(true);
    column->addWidget(unsupported_);
  }

  // The badge is chosen in this order: loaded, then unsupported, then ok, otherwise ready. So a
  // loaded model that is unsupported shows LOADED, while its unsupported note above still shows.
  QString badge;
  QString tip;
  if (loaded) {
    badge = QStringLiteral("LOADED");
    tip = QStringLiteral("Click to unload (frees memory)");
  } else if (verdict == QLatin1String("unsupported")) {
    badge = QStringLiteral("WON'T RUN");
    tip = (hint.isEmpty() ? QStringLiteral("This model isn't supported by this build.") : hint) +
          QStringLiteral("\n\nClick to try anyway.");
  } else if (verdict == QLatin1String("ok")) {
    badge = QStringLiteral("CHECKED");
    tip = QStringLiteral("Opened successfully by a compatibility check.\nClick to load");
  } else {
    badge = QStringLiteral("READY");
    tip = QStringLiteral("Click to load");
  }
  badge_ = new QLabel(badge, this);
  badge_->setObjectName("modelBadge");
  badge_->setProperty("loaded", loaded ? "true" : "false");
  // The verdict is set as a property too, so untested and any other verdict can be styled apart.
  badge_->setProperty("verdict", verdict);
  column->addWidget(badge_);
  setToolTip(tip);
}

void ModelCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Returns without passing the press on; the handler gets the record stored when the card was
    // built, not a fresh one.
    on_click_(model_);
    return;
  }
  QFrame::mousePressEvent(event);
}

QMenu* ModelCard::make_menu() {
  // Deleted when it closes, since each context menu makes a new one.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  // The action runs on_check_ with the card's stored record.
  connect(menu->addAction(QStringLiteral("Check if this model will run")), &QAction::triggered, this,
          [this] { on_check_(model_); });
  return menu;
}

void ModelCard::contextMenuEvent(QContextMenuEvent* event) { make_menu()->popup(event->globalPos()); }

}  // namespace quorvel::window
