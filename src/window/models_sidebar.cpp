/*
 * Builds the models sidebar: a collapsible Models section with a filter and a scrolled list, above
 * a lower area that shares the height. The model listing lives in the shared WindowState.
 * fetch_models stores the engine's /api/tags reply there, and render_models rebuilds the whole
 * list from it whenever the data, the filter, the section or a family is toggled. It groups
 * records into families, each with a header and, when open, its cards sorted by size. Card clicks
 * load or unload through the engine, and the context check runs /api/model_check. Each reply
 * fetches the listing again, and results reach the rest of the window through signals.
 */
#include "window/models_sidebar.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "window/engine_client.h"
#include "window/model_card.h"
#include "window/text_helpers.h"
#include "window/window_state.h"

namespace quorvel::window {
namespace {

// Stretch factors: an open section gets four parts of the spare height for each part the lower
// area gets.
constexpr int OPEN_SHARE = 4;
constexpr int LOWER_SHARE = 1;

QString name_of(const QJsonObject& model) { return model.value("name").toString(); }

double size_of(const QJsonObject& model) { return model.value("size_gb").toDouble(0.0); }

bool is_loaded(const QJsonObject& model) { return model.value("loaded").toBool(); }

// The first model of the listing marked loaded.
std::optional<QJsonObject> loaded_model(const QJsonArray& models) {
  for (const QJsonValue& m : models) {
    if (is_loaded(m.toObject())) return m.toObject();
  }
  return std::nullopt;
}

}  // namespace

ModelsSidebar::ModelsSidebar(Engine& engine, WindowState& state, QWidget* parent)
    : QWidget(parent), engine_(engine), state_(state) {
  setObjectName("sidebar");
  setAttribute(Qt::WA_StyledBackground);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  section_ = new QWidget(this);
  section_->setObjectName("sidebarSection");
  section_->setAttribute(Qt::WA_StyledBackground);
  auto* section_column = new QVBoxLayout(section_);
  section_column->setContentsMargins(14, 14, 14, 10);
  section_column->setSpacing(8);
  master_ = new SidebarHeader(QStringLiteral("Models"), true, section_);
  section_column->addWidget(master_);

  body_ = new QWidget(section_);
  body_->setObjectName("modelsBody");
  body_->setAttribute(Qt::WA_StyledBackground);
  auto* body_column = new QVBoxLayout(body_);
  body_column->setContentsMargins(0, 0, 0, 0);
  body_column->setSpacing(8);
  filter_ = new QLineEdit(body_);
  filter_->setObjectName("modelFilter");
  filter_->setPlaceholderText(QStringLiteral("filter models…"));
  body_column->addWidget(filter_);
  list_ = new QScrollArea(body_);
  list_->setObjectName("modelList");
  list_->setWidgetResizable(true);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* inner = new QWidget(list_);
  inner->setObjectName("modelListInner");
  list_column_ = new QVBoxLayout(inner);
  list_column_->setContentsMargins(0, 0, 4, 0);
  list_column_->setSpacing(4);
  // The trailing stretch keeps the cards at the top; clear_list and render_models insert before it
  // and never remove it.
  list_column_->addStretch();
  list_->setWidget(inner);
  body_column->addWidget(list_, 1);
  section_column->addWidget(body_, 1);
  body_->hide();
  column_->addWidget(section_);

  lower_area_ = new QWidget(this);
  // The lower area shares the section's object name, so the style sheet treats both alike.
  lower_area_->setObjectName("sidebarSection");
  lower_area_->setAttribute(Qt::WA_StyledBackground);
  lower_ = new QVBoxLayout(lower_area_);
  lower_->setContentsMargins(0, 0, 0, 0);
  lower_->setSpacing(0);
  column_->addWidget(lower_area_);

  connect(master_, &SidebarHeader::clicked, this, [this] { toggle_models(); });
  connect(filter_, &QLineEdit::textChanged, this, [this] { render_models(); });
  // The first render draws whatever state_ already holds, before any fetch.
  apply_models_layout();
  render_models();
}

void ModelsSidebar::toggle_models() {
  // The open flag lives in the shared state, so it survives every rebuild of the list.
  state_.models_open = !state_.models_open;
  body_->setVisible(state_.models_open);
  apply_models_layout();
  render_models();
}

// An open section shares the spare height with the chats 4 : 1; a closed
// one takes only what it needs.
void ModelsSidebar::apply_models_layout() {
  const bool open = state_.models_open;
  section_->setSizePolicy(QSizePolicy::Preferred, open ? QSizePolicy::Expanding : QSizePolicy::Maximum);
  // Index 0 is the section and index 1 the lower area. A closed section, with stretch 0 and the
  // Maximum policy, leaves all spare height to the lower area.
  column_->setStretch(0, open ? OPEN_SHARE : 0);
  column_->setStretch(1, LOWER_SHARE);
}

void ModelsSidebar::fetch_models() {
  // An empty or non-object reply is ignored, and the old listing stays. A loaded model in the
  // listing becomes the current model and its base name is emitted; with none loaded,
  // current_model keeps its previous value.
  engine_.get(QStringLiteral("/api/tags"), [this](const QJsonValue& reply) {
    const QJsonObject answer = reply.toObject();
    if (answer.isEmpty()) return;
    state_.all_models = answer.value("models").toArray();
    if (const std::optional<QJsonObject> loaded = loaded_model(state_.all_models)) {
      state_.current_model = name_of(*loaded);
      emit model_figure_changed(basename(name_of(*loaded)));
    }
    render_models();
  });
}

void ModelsSidebar::clear_list() {
  // Removes from the front until only the trailing stretch remains. Deletion is deferred because
  // the click that led here may have come from one of these widgets.
  while (list_column_->count() > 1) {
    QLayoutItem* item = list_column_->takeAt(0);
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // notice_ is reset along with the list, so notice() reports nothing until a render adds a new
  // notice.
  notice_ = nullptr;
}

void ModelsSidebar::render_models() {
  clear_list();
  // The master count is the whole listing, whatever the filter; has_loaded stays false for this
  // header.
  master_->set_state(state_.models_open, static_cast<int>(state_.all_models.size()));
  if (!state_.models_open) return;

  int at = 0;
  // Each widget goes in at the next position, so they all land in order before the stretch.
  auto add = [this, &at](QWidget* w) { list_column_->insertWidget(at++, w); };

  if (state_.all_models.isEmpty()) {
    notice_ = new QLabel(QStringLiteral("No models yet.\n\nQuorvel runs .gguf model files from your models folder."));
    notice_->setObjectName("modelMeta");
    notice_->setWordWrap(true);
    add(notice_);
    // Offered only when the listing is empty; it asks for the welcome screen through a signal.
    auto* how = new QPushButton(QStringLiteral("Show me how"));
    how->setObjectName("settingsBtn");
    how->setCursor(Qt::PointingHandCursor);
    connect(how, &QPushButton::clicked, this, [this] { emit welcome_requested(); });
    add(how);
    return;
  }

  // QMap returns its keys sorted by name. The stable sort then orders them by cat_sort_key and
  // keeps name order among equal keys.
  QMap<QString, QList<QJsonObject>> families;
  for (const QJsonValue& m : state_.all_models) families[category_of(name_of(m.toObject()))].append(m.toObject());
  QStringList order = families.keys();
  std::stable_sort(order.begin(), order.end(),
                   [](const QString& a, const QString& b) { return cat_sort_key(a) < cat_sort_key(b); });

  const QString filter = filter_->text().toLower();
  const bool filtering = !filter.isEmpty();
  std::optional<QString> auto_open;
  // Until a family has been chosen, the loaded model's family opens by itself.
  if (!state_.open_cat) {
    if (const std::optional<QJsonObject> loaded = loaded_model(state_.all_models)) auto_open = category_of(name_of(*loaded));
  }

  bool any = false;
  for (const QString& family : order) {
    QList<QJsonObject> shown;
    // The filter is a case-insensitive substring match on the full name; for example, "abc"
    // matches "ABC-7B".
    for (const QJsonObject& m : families[family]) {
      if (!filtering || name_of(m).toLower().contains(filter)) shown.append(m);
    }
    if (shown.isEmpty()) continue;
    // Smallest first; records of equal size keep their listing order.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const QJsonObject& a, const QJsonObject& b) { return size_of(a) < size_of(b); });
    // While filtering, every family with a match is open. After a family is closed, open_cat holds
    // an empty string, which matches no family and also turns off the auto-open above.
    const bool open = filtering || state_.open_cat == family || auto_open == family;
    const bool has_loaded = std::any_of(shown.begin(), shown.end(), is_loaded);

    auto* header = new SidebarHeader(family);
    header->set_state(open, static_cast<int>(shown.size()), has_loaded);
    connect(header, &SidebarHeader::clicked, this, [this, family] { toggle_cat(family); });
    add(header);
    any = true;
    // A closed family shows only its header, with the count of records that passed the filter.
    if (!open) continue;
    for (const QJsonObject& m : shown) {
      add(new ModelCard(
          m, [this](const QJsonObject& model) { on_model_click(model); },
          [this](const QJsonObject& model) { check_model(model); }));
    }
  }
  // Reached only with a non-empty listing in which the filter matched nothing.
  if (!any) {
    notice_ = new QLabel(QStringLiteral("No match"));
    notice_->setObjectName("modelMeta");
    add(notice_);
  }
}

// At most one family is open at a time. Until the first toggle, the open
// one is the family of the loaded model, and clicking it closes it.
void ModelsSidebar::toggle_cat(const QString& family) {
  // Example: the loaded model is in family A and no family has been chosen yet. Clicking A sets
  // open_cat to empty, which closes every family; clicking B sets it to B.
  std::optional<QString> opened = state_.open_cat;
  if (!opened) {
    if (const std::optional<QJsonObject> loaded = loaded_model(state_.all_models)) opened = category_of(name_of(*loaded));
  }
  state_.open_cat = opened == family ? QString() : family;
  render_models();
}

QLabel* ModelsSidebar::notice() const { return notice_.data(); }

QList<SidebarHeader*> ModelsSidebar::family_headers() const {
  QList<SidebarHeader*> out;
  // Reads the current layout, so after a render it lists only the headers of families with
  // matches.
  for (int i = 0; i < list_column_->count(); ++i) {
    if (auto* h = qobject_cast<SidebarHeader*>(list_column_->itemAt(i)->widget())) out.append(h);
  }
  return out;
}

QList<ModelCard*> ModelsSidebar::cards() const {
  QList<ModelCard*> out;
  for (int i = 0; i < list_column_->count(); ++i) {
    if (auto* c = qobject_cast<ModelCard*>(list_column_->itemAt(i)->widget())) out.append(c);
  }
  return out;
}

void ModelsSidebar::on_model_click(const QJsonObject& model) {
  // Clicking a loaded card unloads whatever is loaded; clicking any other card loads that model by
  // its name.
  if (is_loaded(model)) unload_model();
  else load_model(name_of(model));
}

void ModelsSidebar::load_model(const QString& name) {
  // The list is disabled while the request runs, so it cannot start a second load or unload; the
  // reply enables it again.
  list_->setEnabled(false);
  engine_.post(QStringLiteral("/api/load"), QJsonObject{{"model", name}}, [this](const QJsonValue& reply) {
    list_->setEnabled(true);
    const QJsonObject answer = reply.toObject();
    // Only an explicit error status raises a toast. Every reply fetches the listing again and asks
    // for fresh system facts, so the badges follow the engine.
    if (answer.value("status").toString() == QLatin1String("error")) {
      const QString error = answer.value("error").toString();
      emit toast_requested(error.isEmpty() ? QStringLiteral("Could not load that model.") : error, true);
    }
    fetch_models();
    emit system_facts_wanted();
  });
}

void ModelsSidebar::unload_model() {
  list_->setEnabled(false);
  engine_.post(QStringLiteral("/api/unload"), QJsonObject{}, [this](const QJsonValue&) {
    list_->setEnabled(true);
    // The reply is not inspected: the current model is cleared and a dash is shown whatever the
    // reply says.
    state_.current_model.reset();
    emit model_figure_changed(QStringLiteral("—"));
    fetch_models();
    emit system_facts_wanted();
  });
}

void ModelsSidebar::check_model(const QJsonObject& model) {
  const QString name = name_of(model);
  emit toast_requested(QStringLiteral("Checking ") + basename(name) + QStringLiteral("…"), false);
  engine_.post(QStringLiteral("/api/model_check"), QJsonObject{{"model", name}}, [this](const QJsonValue& reply) {
    const QJsonObject answer = reply.toObject();
    if (!answer.value("ok").toBool()) {
      const QString error = answer.value("error").toString();
      emit toast_requested(error.isEmpty() ? QStringLiteral("Could not check that model.") : error, true);
      return;
    }
    // The status is wrapped as a compat field, so verdict_of lower-cases it and turns a missing
    // status into untested, the case reported as undecided below.
    const QString verdict = verdict_of(QJsonObject{{"compat", answer.value("status")}});
    const QString hint = answer.value("hint").toString();
    if (verdict == QLatin1String("ok")) {
      emit toast_requested(QStringLiteral("That model opens fine — it should run."), false);
    } else if (verdict == QLatin1String("unsupported")) {
      emit toast_requested(hint.isEmpty() ? QStringLiteral("That model won't run in this build.") : hint, true);
    } else {
      emit toast_requested(QStringLiteral("Couldn't tell — no engine available to check with."), true);
    }
    // Fetched again so the card's badge can show the new verdict, if the engine's listing now
    // carries it.
    fetch_models();
  });
}

}  // namespace quorvel::window
