#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QWheelEvent>

#include "window/controls.h"
#include "window/icons.h"
#include "window/text_helpers.h"
#include "window/status_dot.h"
#include "window/theme.h"

namespace quorvel::window {
namespace {

// Applies the sheet for `accent` to the application for one test.
struct SheetFor {
  explicit SheetFor(const QString& accent) {
    const AccentColours c = accent_colours(accent);
    qApp->setStyleSheet(build_qss(c.accent, c.fg, c.dim, c.b25));
  }
  ~SheetFor() { qApp->setStyleSheet({}); }
};

QImage grab(QWidget& w) {
  w.ensurePolished();
  return w.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// How many pixels of `img` are (near) `colour`.
int count_near(const QImage& img, const QColor& colour, int tolerance = 12) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor p = img.pixelColor(x, y);
      if (std::abs(p.red() - colour.red()) <= tolerance && std::abs(p.green() - colour.green()) <= tolerance &&
          std::abs(p.blue() - colour.blue()) <= tolerance)
        ++n;
    }
  return n;
}

TEST(BuildQss, EveryPlaceFilled) {
  const AccentColours c = accent_colours("#a06bff");
  EXPECT_EQ(c.fg, "#0a0a0b");
  EXPECT_EQ(c.dim, "rgba(160,107,255,0.14)");
  EXPECT_EQ(c.b25, "rgba(160,107,255,0.25)");
  const QString sheet = build_qss(c.accent, c.fg, c.dim, c.b25);
  EXPECT_FALSE(sheet.contains(u'@'));
  EXPECT_FALSE(sheet.contains(QRegularExpression("\\{[A-Z_0-9]+\\}")));
  EXPECT_TRUE(sheet.contains("QPushButton#sendBtn { background: #a06bff; color: #0a0a0b;"));
  EXPECT_EQ(sheet.count(u'{'), sheet.count(u'}'));
}

TEST(BuildQss, SendButtonFollowsTheAccentUntilStop) {
  SheetFor sheet("#ff5f5f");
  QPushButton send(QString(40, u'W'));
  send.setObjectName("sendBtn");
  send.resize(300, 40);
  QImage img = grab(send);
  EXPECT_GT(count_near(img, QColor("#ff5f5f")), 300 * 40 / 2);
  EXPECT_GT(count_near(img, QColor("#0a0a0b"), 40), 50);  // dark text
  EXPECT_EQ(count_near(img, QColor("#ffffff"), 40), 0);

  send.setProperty("stop", "true");
  _repolish(&send);
  img = grab(send);
  EXPECT_GT(count_near(img, QColor("#ff5f5f")), 300 * 40 / 2);
  EXPECT_GT(count_near(img, QColor("#ffffff"), 40), 50);  // white text whatever the accent
}

TEST(Repolish, PropertyChangeShowsOnlyAfterRepolish) {
  SheetFor sheet("#4f8fff");
  QWidget item;
  item.setObjectName("chatItem");
  item.setAttribute(Qt::WA_StyledBackground);
  item.resize(200, 40);
  ASSERT_EQ(count_near(grab(item), QColor("#4f8fff")), 0);
  item.setProperty("active", "true");
  EXPECT_EQ(count_near(grab(item), QColor("#4f8fff")), 0);
  _repolish(&item);
  EXPECT_GT(count_near(grab(item), QColor("#4f8fff")), 200);  // the accent border
}

// The rows of column `x` that hold paint.
std::vector<int> painted_rows(const QImage& img, int x) {
  std::vector<int> rows;
  for (int y = 0; y < img.height(); ++y)
    if (qAlpha(img.pixel(x, y)) > 60) rows.push_back(y);
  return rows;
}

TEST(GlyphIcons, ShapesAndUnknownKinds) {
  const QImage memory = make_glyph_icon("memory", "#ffffff", 18).pixmap(18, 18).toImage();
  ASSERT_EQ(memory.width(), 18);
  // The middle column crosses the bookmark's top and its notch (11.3 px)
  // and nothing below; the side columns run down to 14.8 px.
  const auto middle = painted_rows(memory, 9);
  ASSERT_FALSE(middle.empty());
  EXPECT_LE(middle.front(), 4);
  EXPECT_GE(middle.back(), 10);
  EXPECT_LE(middle.back(), 12);
  EXPECT_GE(painted_rows(memory, 5).back(), 14);

  const QImage cloud = make_glyph_icon("cloud", "#ff0000", 18).pixmap(18, 18).toImage();
  EXPECT_GT(count_near(cloud, QColor("#ff0000")), 60);  // filled
  for (const char* kind : {"globe", "gear"}) EXPECT_FALSE(make_glyph_icon(kind, "#fff").isNull()) << kind;
  EXPECT_TRUE(make_glyph_icon("rocket", "#fff").isNull());
  // Sharp at ratio 2: a pixmap of twice the pixels, not an upscaled one.
  EXPECT_EQ(make_glyph_icon("gear", "#fff", 18).pixmap(QSize(18, 18), 2.0).width(), 36);
}

TEST(LogoAndAppIcon, TileInTheAccentLetterInItsTextColour) {
  const QImage logo = make_logo_pixmap("#2dd4bf", 28, 1).toImage();
  ASSERT_EQ(logo.size(), QSize(28, 28));
  EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0);  // rounded corner
  EXPECT_GT(count_near(logo, QColor("#2dd4bf")), 300);
  EXPECT_GT(count_near(logo, QColor("#0a0a0b"), 30), 20);
  EXPECT_EQ(make_logo_pixmap("#2dd4bf", 28, 2).size(), QSize(56, 56));

  const QImage app = make_app_icon("#ff5f5f").pixmap(64, 64).toImage();
  EXPECT_EQ(app, make_app_icon("#4f8fff").pixmap(64, 64).toImage());
  EXPECT_EQ(qAlpha(app.pixel(1, 32)), 0);
  EXPECT_EQ(QColor(app.pixel(8, 32)), QColor("#0a0a0b"));
  EXPECT_GT(count_near(app, QColor("#ffffff"), 30), 30);
}

TEST(ToggleSwitch, ThumbSideAndColourFollowTheState) {
  ToggleSwitch toggle;
  toggle.set_accent("#4f8fff");
  toggle.resize(toggle.sizeHint());
  EXPECT_EQ(toggle.sizeHint(), QSize(34, 20));
  QImage img = grab(toggle);
  EXPECT_EQ(count_near(img, QColor("#4f8fff")), 0);
  EXPECT_GT(count_near(img.copy(0, 0, 15, 20), QColor("#9090a0")), 10);  // off: thumb on the left
  toggle.click();  // the whole widget is the hit area
  ASSERT_TRUE(toggle.isChecked());
  img = grab(toggle);
  EXPECT_GT(count_near(img, QColor("#4f8fff")), 150);
  EXPECT_GT(count_near(img.copy(15, 0, 19, 20), QColor("#0a0a0b"), 20), 10);  // on: dark thumb on the right
}

}  // namespace
}  // namespace quorvel::window

namespace quorvel::window {
namespace {

// Every ping says "online" again: that must not restart the pulse.
TEST(StatusDot, PulsesOnlyWhileOnlineAndIgnoresRepeats) {
  StatusDot dot;
  dot.set_online(true);
  QTest::qWait(200);
  const qreal phase = dot.phase();
  EXPECT_GT(phase, 0.0);
  dot.set_online(true);
  EXPECT_GE(dot.phase(), phase);
  dot.set_online(false);
  EXPECT_EQ(dot.phase(), 0.0);
  QTest::qWait(120);
  EXPECT_EQ(dot.phase(), 0.0);  // no pulse while offline

  dot.resize(16, 16);
  const QImage offline = dot.grab().toImage();
  EXPECT_GT(count_near(offline, QColor("#ff5f5f"), 20), 5);
}

}  // namespace
}  // namespace quorvel::window

namespace quorvel::window {
namespace {

TEST(NoScrollSlider, LeavesTheWheelToThePage) {
  NoScrollSlider slider;
  slider.setRange(0, 100);
  slider.setValue(50);
  QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(&slider, &wheel);
  EXPECT_EQ(slider.value(), 50);
  EXPECT_FALSE(wheel.isAccepted());  // passed on to the scrolling parent
}

}  // namespace
}  // namespace quorvel::window
