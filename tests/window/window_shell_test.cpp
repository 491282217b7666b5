/*
 * Runs QuorvelWindow against a real engine process, a scripted FakeEngine, or nothing at all. The
 * window pings its base address from construction onward, and the tests follow that through the
 * title bar's status text. QSignalSpy counts the first_connection, system_loaded and
 * welcome_wanted signals. The offline fixture points at a free port nobody listens on, so
 * geometry, toasts, overlays, font size and accent can be exercised with no server. A last test
 * starts the executable in its UI role and watches which paths it requests.
 */
#include "window/quorvel_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <memory>

#include "support/http_probe.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "window/fake_engine.h"
#include "window/overlay_dialog.h"
#include "window/stored_settings.h"
#include "window/controls.h"
#include "window/title_bar.h"

namespace quorvel::window {
namespace {

// Loopback base address; the window adds paths such as /api/ping to it.
QString url(int port) { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

// The real engine on its own port and data folder.
class EngineProcess {
 public:
  // The port is chosen before start, so a window can be aimed at it while nothing listens yet.
  EngineProcess() : port_(test::free_port()) {
    std::filesystem::create_directories(home_ / "data");
  }
  int port() const { return port_; }
  void start() {
    process_ = std::make_unique<test::ServiceProcess>(QUORVEL_EXE, std::vector<std::string>{"--server"},
                                                      test::service_env(home_, port_));
    // A failed readiness check is fatal but returns only from start, with the process output
    // attached to the message.
    ASSERT_TRUE(process_->wait_ready(port_)) << process_->output();
  }
  void stop() {
    // Needs a prior start, since process_ is null until then. The reset destroys the
    // ServiceProcess after the interrupt.
    process_->interrupt();
    process_.reset();
  }

 private:
  // Declared first, so it is destroyed last, after process_ has stopped the engine that uses this
  // folder.
  test::TempDir home_;
  int port_;
  std::unique_ptr<test::ServiceProcess> process_;
};

bool wait_status(QuorvelWindow& w, const QString& text) {
  // Polls for up to 15 s while running the event loop, so the window's pings and their replies are
  // handled during the wait.
  return QTest::qWaitFor([&] { return w.title_bar()->status_text() == text; }, 15000);
}

TEST(WindowShell, FollowsTheEngineDownUpDownAndBack) {
  EngineProcess engine;
  QuorvelWindow w(url(engine.port()));
  QSignalSpy first(&w, &QuorvelWindow::first_connection);
  QSignalSpy system(&w, &QuorvelWindow::system_loaded);
  EXPECT_EQ(w.title_bar()->status_text(), "Connecting…");

  // The first pings fail because the engine is not running yet, and first_connection stays silent
  // until a reply arrives.
  ASSERT_TRUE(wait_status(w, "Server offline"));  // nothing listens yet
  EXPECT_EQ(first.size(), 0);
  engine.start();
  ASSERT_TRUE(wait_status(w, "Server online"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return system.size() >= 1; }, 5000));
  // first_connection has fired exactly once, by the time the system facts have been read.
  EXPECT_EQ(first.size(), 1);
  EXPECT_GT(w.state().model_max_ctx, -1);

  engine.stop();
  ASSERT_TRUE(wait_status(w, "Server offline"));
  // Counts the system reads so far, so the reconnect can be shown to read the system facts again
  // while first_connection stays at one.
  const auto system_reads = system.size();
  engine.start();
  ASSERT_TRUE(wait_status(w, "Server online"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return system.size() > system_reads; }, 5000));
  EXPECT_EQ(first.size(), 1);  // nothing but the system facts again
}

// What the first connection reads, from an engine that answers as told.
struct FirstConnection {
  const char* what;
  QByteArray settings;  // the body of /api/settings
  QByteArray welcome;   // the body of /api/welcome
  // Expected results: the accent and top_k in state, whether the globe icon is on, and whether
  // welcome_wanted fires.
  QString accent;
  int top_k;
  bool globe_on;
  bool welcome_shown;
};

TEST(WindowShell, FirstConnectionTakesTheStoredSettingsAndMayWelcome) {
  // top_k 300 is clamped to 200 and max_tokens 0 keeps 512. A welcome needs both "welcomed": false
  // and zero models. Empty or non-JSON bodies leave every default in place.
  const FirstConnection cases[] = {
      {"stored settings, never welcomed, no models",
       R"({"config": {"accent_color": "#4f8fff", "top_k": 300, "internet_enabled": true, "max_tokens": 0}})",
       R"({"welcomed": false, "model_count": 0})", "#4f8fff", 200, true, true},
      {"models present", R"({"config": {}})", R"({"welcomed": false, "model_count": 3})", "#ffffff", 40, false, false},
      {"welcomed before", R"({"config": {"accent_color": ""}})", R"({"welcomed": true, "model_count": 0})", "#ffffff",
       40, false, false},
      {"empty and broken replies change nothing", "", "not json", "#ffffff", 40, false, false},
  };
  for (const auto& c : cases) {
    int welcome_reads = 0;
    // Answers by request path. Welcome reads are counted so the test can show the welcome is asked
    // once per window.
    test::FakeEngine fake([&](QTcpSocket* s, const QByteArray& request) {
      const QByteArray target = test::FakeEngine::target(request);
      if (target == "/api/settings") return test::FakeEngine::answer(s, 200, c.settings);
      if (target == "/api/welcome") ++welcome_reads;
      if (target == "/api/welcome") return test::FakeEngine::answer(s, 200, c.welcome);
      // model_max_ctx must come out as this max_ctx.
      if (target == "/api/system") return test::FakeEngine::answer(s, 200, R"({"max_ctx": 32768})");
      // Any other path, the ping included, gets an empty JSON object.
      test::FakeEngine::answer(s, 200, "{}");
    });
    QuorvelWindow w(fake.base());
    QSignalSpy welcome(&w, &QuorvelWindow::welcome_wanted);
    QSignalSpy system(&w, &QuorvelWindow::system_loaded);
    ASSERT_TRUE(wait_status(w, "Server online")) << c.what;
    ASSERT_TRUE(QTest::qWaitFor([&] { return welcome_reads == 1 && system.size() >= 1; }, 5000)) << c.what;
    // A short extra wait lets replies already received be applied before state is read.
    QTest::qWait(100);
    EXPECT_EQ(w.state().accent, c.accent) << c.what;
    EXPECT_EQ(w.state().gen.top_k, c.top_k) << c.what;
    EXPECT_EQ(w.state().gen.max_tokens, 512) << c.what;
    EXPECT_EQ(w.state().model_max_ctx, 32768) << c.what;
    // The globe icon shows internet_enabled through its "on" property.
    EXPECT_EQ(w.title_bar()->icon_button("globe")->property("on").toString() == "true", c.globe_on) << c.what;
    EXPECT_EQ(welcome.size(), c.welcome_shown ? 1 : 0) << c.what;
    // Later pings never ask again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return system.size() >= 2; }, 8000)) << c.what;
    EXPECT_EQ(welcome_reads, 1) << c.what;
  }
}

// Forgets the stored text size before the window below reads it.
struct NoStoredFontSize {
  // Declared before the window in WindowOffline, so the key is removed before the window is built
  // and reads it.
  NoStoredFontSize() { QSettings(SETTINGS_ORG, SETTINGS_APP).remove(CHAT_FONT_PX_KEY); }
};

class WindowOffline : public ::testing::Test {
 protected:
  NoStoredFontSize no_stored_font_size;
  // A free port with no server, so this window only ever sees failed pings.
  QuorvelWindow w{url(test::free_port())};
};

TEST_F(WindowOffline, OwnMaximiseReturnsToTheFirstGeometry) {
  w.setGeometry(100, 80, 900, 600);
  const QRect before = w.geometry();
  // With no saved geometry, restore changes nothing but the maximised flag.
  w.restore();  // nothing to return to: only the flag
  EXPECT_EQ(w.geometry(), before);
  EXPECT_FALSE(w.is_maximised());
  w.maximise();
  // A second maximise must not overwrite the saved geometry, so toggle_max still returns to the
  // geometry from before the first.
  w.maximise();
  EXPECT_TRUE(w.is_maximised());
  EXPECT_NE(w.geometry(), before);
  w.toggle_max();
  EXPECT_EQ(w.geometry(), before);
  EXPECT_FALSE(w.is_maximised());
}

TEST_F(WindowOffline, ToastsWrapAtTheirWidthAndStackAtOnePlace) {
  w.resize(1120, 740);
  w._toast(QString("word ").repeated(80), true);
  w._toast("Saved.");
  const auto toasts = w.findChildren<QLabel*>("toast", Qt::FindDirectChildrenOnly);
  ASSERT_EQ(toasts.size(), 2);
  const QLabel* long_one = toasts[0];
  EXPECT_EQ(long_one->property("err").toString(), "true");
  // The error toast is capped at 560 px and wraps onto more lines than two.
  EXPECT_LE(long_one->width(), 560);
  EXPECT_GT(long_one->height(), 2 * long_one->fontMetrics().height());  // wrapped
  // QRect::bottom is inclusive (top + height − 1), hence the +1 to place the lower edge 36 px
  // above the window's bottom.
  EXPECT_EQ(long_one->geometry().bottom() + 1, 740 - 36);
  // When centred, twice x plus the width equals the window width. One pixel of slack allows for an
  // odd difference.
  EXPECT_LE(std::abs(2 * long_one->x() + long_one->width() - 1120), 1);  // centred
  EXPECT_EQ(toasts[1]->property("err").toString(), "false");
  EXPECT_EQ(toasts[1]->geometry().bottom(), long_one->geometry().bottom());
  // The newer toast is a later child, so it paints over the older one at the same place.
  EXPECT_EQ(w.children().indexOf(toasts[1]) > w.children().indexOf(toasts[0]), true);  // the newer on top
}

TEST_F(WindowOffline, OverlayCardWidthWithinTheWindow) {
  w.resize(1120, 740);
  w.show();
  struct Case {
    int asked;
    int card;
  };
  // Asked widths are kept when they fit. 2000 is capped at 1040 in a 1120-wide window, and 300 is
  // raised to 460.
  for (const Case c : {Case{620, 620}, Case{600, 600}, Case{2000, 1040}, Case{300, 460}}) {
    OverlayDialog d(&w, "Settings", c.asked);
    d.show();
    EXPECT_EQ(d.geometry(), w.geometry()) << c.asked;
    EXPECT_EQ(d.card()->width(), c.card) << c.asked;
    // The card is at least 82 % of the window's height, which here is 606 px.
    EXPECT_GE(d.card()->height(), int(740 * 0.82)) << c.asked;
    EXPECT_LE(std::abs(2 * d.card()->x() + d.card()->width() - 1120), 1) << c.asked;
    // A click at (5, 5) lands on the overlay outside the card and rejects and hides the dialog.
    QTest::mouseClick(&d, Qt::LeftButton, {}, QPoint(5, 5));  // outside the card
    EXPECT_EQ(d.result(), QDialog::Rejected);
    EXPECT_FALSE(d.isVisible());
  }
}

TEST_F(WindowOffline, ChatFontSizeKeptClampedForTheNextWindow) {
  EXPECT_EQ(w.state().chat_font_px, 15);
  QSignalSpy changed(&w, &QuorvelWindow::chat_font_px_changed);
  // 30 is clamped to 22 before it is stored and signalled. The second window reads 22 back from
  // the settings store.
  w.set_chat_font_px(30);
  EXPECT_EQ(w.state().chat_font_px, 22);
  ASSERT_EQ(changed.size(), 1);
  EXPECT_EQ(changed[0][0].toInt(), 22);
  QuorvelWindow next(url(test::free_port()));
  EXPECT_EQ(next.state().chat_font_px, 22);
}

TEST_F(WindowOffline, AccentReachesTheTitleBarAndOpenSwitches) {
  auto* toggle = new ToggleSwitch(&w);
  w.register_toggle(toggle);
  // The accent must reach registered toggles and the application palette's link colour.
  w._apply_accent("#ff5fa0", false);
  EXPECT_EQ(toggle->accent(), "#ff5fa0");
  EXPECT_EQ(qApp->palette().color(QPalette::Link), QColor("#ff5fa0"));
  auto* globe = w.title_bar()->icon_button("globe");
  w._set_icon_on(globe, true);
  EXPECT_EQ(globe->property("on").toString(), "true");
  const QImage on = globe->icon().pixmap(17, 17).toImage();
  bool accented = false;
  // Looks for at least one fully opaque pixel of exactly the accent colour in the "on" globe icon.
  for (int y = 0; y < on.height(); ++y)
    for (int x = 0; x < on.width(); ++x) accented |= QColor(on.pixel(x, y)) == QColor("#ff5fa0") && qAlpha(on.pixel(x, y)) == 255;
  EXPECT_TRUE(accented);
}

}  // namespace
}  // namespace quorvel::window

namespace quorvel::window {
namespace {

// `quorvel --ui --url <base>` is the window, and it talks to <base>.
TEST(UiRole, TheExecutableOpensTheWindowOnTheGivenAddress) {
  // Request targets in arrival order; the first must be the ping.
  std::vector<QByteArray> targets;
  test::FakeEngine fake([&](QTcpSocket* s, const QByteArray& request) {
    targets.push_back(test::FakeEngine::target(request));
    test::FakeEngine::answer(s, 200, "{}");
  });
  test::TempDir home;
  // HOME points at a temporary folder, so the child process keeps its files out of the user's
  // home.
  test::ServiceProcess ui(QUORVEL_EXE, {"--ui", "--url", fake.base().toStdString()},
                          {{"QT_QPA_PLATFORM", "offscreen"}, {"HOME", home.path().string()}});
  // Waits until at least two requests have arrived. By then /api/settings must be among them.
  ASSERT_TRUE(QTest::qWaitFor([&] { return targets.size() >= 2; }, 15000)) << ui.output();
  EXPECT_EQ(targets.front(), "/api/ping");
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/settings"), targets.end());
}

}  // namespace
}  // namespace quorvel::window
