// The models sidebar against the real engine service: model files listed
// by family in the family order, one family open at a time, the filter,
// cards with their size, quantisation and cautions, and loading,
// unloading and checking a model with the list held while the engine works.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include "live_engine.h"
#include "window/engine_client.h"
#include "window/model_card.h"
#include "window/models_sidebar.h"
#include "window/window_state.h"

namespace quorvel::window {
namespace {

using quorvel::test::LiveEngine;
using quorvel::test::ModelFile;
using quorvel::test::wait_until;

// Model sizes below are given in GiB; a product such as 7.2 * GIB is a double, truncated to whole
// bytes by the cast.
constexpr std::uint64_t GIB = 1ull << 30;

// The two Qwen files are grown to 7.2 and 4.37 GiB so that their cards show realistic sizes.
// broken-arch is made from a model the engine cannot load, and it lands in Miscellaneous together
// with mystery.
const std::vector<ModelFile> MODELS = {
    {"zeta/tiny-a.gguf"},
    {"Qwen2.5-7B-Instruct-Q3_K_M.gguf", "tiny-dense.gguf", static_cast<std::uint64_t>(7.2 * GIB)},
    {"mystery.gguf"},
    {"alpha/tiny-b-Q8_0.gguf"},
    {"qwen2.5-3b-instruct-q4_k_m.gguf", "tiny-dense.gguf", static_cast<std::uint64_t>(4.37 * GIB)},
    {"Llama-3.2-1B-Instruct-Q8_0.gguf"},
    {"broken-arch.gguf", "unknown-arch.gguf"},
};

class ModelsSidebarTest : public ::testing::Test {
 protected:
  // The models section is opened before fetching; fetch then waits until family headers exist.
  void SetUp() override {
    bar_.resize(300, 800);
    bar_.show();
    bar_.toggle_models();
    fetch();
  }

  void fetch() {
    bar_.fetch_models();
    ASSERT_TRUE(wait_until([&] { return !bar_.family_headers().isEmpty(); }));
  }

  QStringList families() {
    QStringList out;
    for (SidebarHeader* h : bar_.family_headers()) {
      // Builds strings such as "Qwen open 2": the family name, " open" when the caret is ▾, then
      // the count.
      out << h->name_label()->text() + (h->caret()->text() == "▾" ? " open" : "") + " " + h->count()->text();
    }
    return out;
  }

  QStringList cards() {
    QStringList out;
    for (ModelCard* c : bar_.cards()) out << c->model()["name"].toString();
    return out;
  }

  ModelCard* card(const QString& name) {
    for (ModelCard* c : bar_.cards()) {
      if (c->model()["name"] == name) return c;
    }
    ADD_FAILURE() << "no card " << name.toStdString();
    return nullptr;
  }

  // Clicks a card and waits for the engine to answer and the list to be read.
  void click_and_wait(const QString& name) {
    ModelCard* c = card(name);
    ASSERT_TRUE(c);
    // QPointer entries turn null when the old cards are deleted, which tells the wait that the
    // list was rebuilt.
    QList<QPointer<ModelCard>> before;
    for (ModelCard* old : bar_.cards()) before.append(old);
    QTest::mouseClick(c, Qt::LeftButton);
    // This is checked right after the click with no events processed, so the list must already be
    // held by the click itself.
    EXPECT_FALSE(bar_.list()->isEnabled()) << "the list is held while the engine works";
    ASSERT_TRUE(wait_until([&] { return bar_.list()->isEnabled(); }, 60000));
    // The list read again after the answer: every card is a new one.
    ASSERT_TRUE(wait_until([&] {
      return !bar_.cards().isEmpty() &&
             std::all_of(before.begin(), before.end(), [](const QPointer<ModelCard>& p) { return p.isNull(); });
    }));
  }

  // Members are built in declaration order: the engine starts first, Engine takes its base, and
  // the sidebar uses engine_ and state_.
  LiveEngine live_{MODELS};
  Engine engine_{live_.base()};
  WindowState state_;
  ModelsSidebar bar_{engine_, state_};
};

TEST_F(ModelsSidebarTest, FamiliesInOrderOneOpenAtATimeAndTheFilter) {
  // The master count of 7 includes every file, even the broken one. All families start closed, so
  // no cards are shown.
  EXPECT_EQ(bar_.master_header()->count()->text(), "7");
  EXPECT_EQ(families(), (QStringList{"Llama 1", "Qwen 2", "alpha 1", "zeta 1", "Miscellaneous 2"}));
  EXPECT_TRUE(cards().isEmpty());

  bar_.toggle_cat("Qwen");
  EXPECT_EQ(families()[1], "Qwen open 2");
  // By size, whatever the names.
  EXPECT_EQ(cards(), (QStringList{"qwen2.5-3b-instruct-q4_k_m.gguf", "Qwen2.5-7B-Instruct-Q3_K_M.gguf"}));
  ModelCard* small = card("qwen2.5-3b-instruct-q4_k_m.gguf");
  // The size 4.37 GiB is shown as "4.37 GB", and the quantisation is read from the lowercase name
  // as Q4_K_M.
  EXPECT_EQ(small->meta()->text(), "4.37 GB · Q4_K_M");
  EXPECT_FALSE(small->caution());
  EXPECT_EQ(small->badge()->text(), "READY");
  ModelCard* low = card("Qwen2.5-7B-Instruct-Q3_K_M.gguf");
  ASSERT_TRUE(low->caution());
  // A Q3_K_M quantisation at 7.2 GB gets a caution line, while the 4.37 GB Q4_K_M card gets none.
  EXPECT_EQ(low->caution()->text(), "⚠ Very low quant for this size — Q4_K_M is sharper");

  bar_.toggle_cat("Miscellaneous");
  EXPECT_EQ(families(), (QStringList{"Llama 1", "Qwen 2", "alpha 1", "zeta 1", "Miscellaneous open 2"}));
  // mystery.gguf has no quantisation in its name, and its meta shows a dash and GGUF.
  EXPECT_EQ(card("mystery.gguf")->meta()->text(), "— · GGUF");
  // Toggling an open family again closes it.
  bar_.toggle_cat("Miscellaneous");
  EXPECT_TRUE(cards().isEmpty());

  bar_.toggle_cat("zeta");
  // The uppercase filter still matches tiny-a and tiny-b, and both matching families are shown
  // open.
  bar_.filter()->setText("TINY");
  EXPECT_EQ(families(), (QStringList{"alpha open 1", "zeta open 1"}));
  bar_.filter()->setText("nothing like it");
  EXPECT_TRUE(families().isEmpty());
  ASSERT_TRUE(bar_.notice());
  EXPECT_EQ(bar_.notice()->text(), "No match");
  bar_.filter()->clear();
  // Clearing the filter keeps zeta open, since it was opened by hand, while alpha, opened only by
  // the filter, closes again.
  EXPECT_EQ(families(), (QStringList{"Llama 1", "Qwen 2", "alpha 1", "zeta open 1", "Miscellaneous 2"}));

  // Closing the section hides the list.
  bar_.toggle_models();
  EXPECT_TRUE(bar_.body()->isHidden());
  EXPECT_TRUE(families().isEmpty());
}

TEST_F(ModelsSidebarTest, LoadUnloadAndCheckThroughTheEngine) {
  QSignalSpy figures(&bar_, &ModelsSidebar::model_figure_changed);
  QSignalSpy toasts(&bar_, &ModelsSidebar::toast_requested);
  const QString llama = "Llama-3.2-1B-Instruct-Q8_0.gguf";
  bar_.toggle_cat("Llama");

  // A right button neither loads nor unloads; the menu holds only the check.
  QTest::mouseClick(card(llama), Qt::RightButton);
  // A right click leaves the list enabled, so no load was started.
  EXPECT_TRUE(bar_.list()->isEnabled());
  QMenu* menu = card(llama)->make_menu();
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text(), "Check if this model will run");
  menu->actions()[0]->trigger();
  // A check sends two toasts, both with false as the second argument, which the failed-load test
  // shows is the error flag.
  ASSERT_TRUE(wait_until([&] { return toasts.count() == 2; }));
  EXPECT_EQ(toasts[0], (QList<QVariant>{"Checking " + llama + "…", false}));
  EXPECT_EQ(toasts[1], (QList<QVariant>{"That model opens fine — it should run.", false}));
  ASSERT_TRUE(wait_until([&] { return card(llama) && card(llama)->badge()->text() == "CHECKED"; }));
  toasts.clear();

  // The first click loads the model; the second click on the loaded card unloads it.
  click_and_wait(llama);
  EXPECT_EQ(state_.current_model, llama);
  EXPECT_EQ(figures.last(), QList<QVariant>{llama});
  EXPECT_EQ(card(llama)->badge()->text(), "LOADED");
  EXPECT_EQ(card(llama)->property("active").toString(), "true");
  // Family header 0 is Llama, the family of the loaded model.
  EXPECT_EQ(bar_.family_headers()[0]->property("hasloaded").toString(), "true");
  EXPECT_EQ(toasts.count(), 0);

  click_and_wait(llama);
  EXPECT_FALSE(state_.current_model);
  // After unloading, the figure falls back to a dash and the badge keeps the earlier CHECKED.
  EXPECT_EQ(figures.last(), QList<QVariant>{"—"});
  EXPECT_EQ(card(llama)->badge()->text(), "CHECKED");
}

TEST_F(ModelsSidebarTest, AFailedLoadSaysWhy) {
  QSignalSpy toasts(&bar_, &ModelsSidebar::toast_requested);
  bar_.toggle_cat("Miscellaneous");
  click_and_wait("broken-arch.gguf");
  ASSERT_EQ(toasts.count(), 1);
  // The second argument is true, marking the toast as an error.
  EXPECT_TRUE(toasts[0][1].toBool());
  const QString said = toasts[0][0].toString();
  EXPECT_FALSE(said.isEmpty());
  EXPECT_NE(said, "Could not load that model.") << "the engine's own sentence is shown";
  EXPECT_FALSE(state_.current_model);
}

// The family of the model the engine has loaded is open the first time the
// section is opened; clicking it closes it.
TEST(ModelsSidebarStart, OpensTheLoadedModelsFamily) {
  LiveEngine live({{"qwen/one.gguf"}, {"Llama-x.gguf"}});
  Engine engine(live.base());
  std::optional<QJsonValue> loaded;
  engine.post("/api/load", QJsonObject{{"model", "qwen/one.gguf"}}, [&](const QJsonValue& v) { loaded = v; });
  // The model is loaded before the sidebar exists, so fetch_models must learn of it from the
  // engine.
  ASSERT_TRUE(wait_until([&] { return loaded.has_value(); }));

  WindowState state;
  ModelsSidebar bar(engine, state);
  bar.fetch_models();
  ASSERT_TRUE(wait_until([&] { return state.current_model.has_value(); }));
  EXPECT_EQ(state.current_model, "qwen/one.gguf");
  // Fetching alone builds no headers while the section is closed.
  EXPECT_TRUE(bar.family_headers().isEmpty()) << "the section starts closed";
  bar.toggle_models();
  ASSERT_EQ(bar.family_headers().size(), 2);
  // Header 1 is qwen: it opens by itself because it holds the loaded model, and only its one card
  // is shown.
  EXPECT_EQ(bar.family_headers()[1]->caret()->text(), "▾");
  EXPECT_EQ(bar.cards().size(), 1);
  bar.toggle_cat("qwen");
  EXPECT_TRUE(bar.cards().isEmpty());
}

}  // namespace
}  // namespace quorvel::window
