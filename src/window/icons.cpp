/*
 * Builds the window's icons by writing small SVG drawings as strings and rasterising them with
 * QSvgRenderer onto transparent pixmaps. The glyphs are drawn on a grid of fractions of the icon
 * size. The logo and the app icon paint the product's initial over a rounded tile. The glyph and
 * app icons hold 1x and 2x pixmaps, and the logo pixmap uses the given or the application's device
 * pixel ratio.
 */
#include "window/icons.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

#include "window/palette.h"
#include "window/text_helpers.h"

namespace quorvel::window {

namespace {

// Fixed notation with three decimals keeps every SVG number in plain decimal form.
QString n(double v) { return QString::number(v, 'f', 3); }

// The glyph's SVG drawing in a `s`-unit square, or "" for an unknown kind.
QString glyph_svg(const QString& kind, const QString& c, double s) {
  const QString stroke = QStringLiteral(
                             "fill=\"none\" stroke=\"%1\" stroke-width=\"1.6\" stroke-linecap=\"round\" "
                             "stroke-linejoin=\"round\"")
                             .arg(c);
  const double m = s / 2;
  QString body;
  if (kind == u"cloud") {
    // Three discs given by their bounding boxes, and a bar under them.
    auto disc = [&](double x, double y, double d) {
      // Each disc is given as a box's corner and diameter in fractions of s. With s = 16,
      // disc(0.08, 0.44, 0.42) gives cx 4.64, cy 10.4 and r 3.36.
      return QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"%3\"/>").arg(n((x + d / 2) * s), n((y + d / 2) * s), n(d / 2 * s));
    };
    body = QStringLiteral("<g fill=\"%1\" stroke=\"none\">").arg(c) + disc(0.08, 0.44, 0.42) + disc(0.30, 0.26, 0.48) +
           disc(0.54, 0.46, 0.34) +
           QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\"/>").arg(n(0.22 * s), n(0.60 * s), n(0.55 * s), n(0.22 * s)) +
           "</g>";
  } else if (kind == u"globe") {
    const double r = 0.36 * s;
    // A circle of radius 0.36·s, an ellipse of the same height but 0.45 of its width, and a
    // horizontal line across the full diameter through the centre.
    body = QStringLiteral("<g %1><circle cx=\"%2\" cy=\"%2\" r=\"%3\"/><ellipse cx=\"%2\" cy=\"%2\" rx=\"%4\" ry=\"%3\"/>"
                          "<line x1=\"%5\" y1=\"%2\" x2=\"%6\" y2=\"%2\"/></g>")
               .arg(stroke, n(m), n(r), n(r * 0.45), n(m - r), n(m + r));
  } else if (kind == u"gear") {
    body = QStringLiteral("<g %1>").arg(stroke);
    // Eight spokes, 45° apart, run from radius 0.30·s to 0.44·s. With s = 20 the first spoke runs
    // from x 16 to 18.8 at y 10.
    for (int i = 0; i < 8; ++i) {
      const double a = i * M_PI / 4;
      body += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%4\"/>")
                  .arg(n(m + 0.30 * s * std::cos(a)), n(m + 0.30 * s * std::sin(a)), n(m + 0.44 * s * std::cos(a)),
                       n(m + 0.44 * s * std::sin(a)));
    }
    body += QStringLiteral("<circle cx=\"%1\" cy=\"%1\" r=\"%2\"/></g>").arg(n(m), n(0.19 * s));
  } else if (kind == u"memory") {
    // A five-point outline: a rectangle from 0.30 to 0.70 across and 0.18 to 0.82 down, whose
    // bottom edge is notched up to 0.628·s at the middle.
    body = QStringLiteral("<path %1 d=\"M %2 %3 L %4 %3 L %4 %5 L %6 %7 L %2 %5 Z\"/>")
               .arg(stroke, n(0.30 * s), n(0.18 * s), n(0.70 * s), n(0.82 * s), n(0.50 * s), n(0.628 * s));
  } else {
    return {};
  }
  return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\">")
             .arg(n(s)) +
         body + "</svg>";
}

// An SVG drawing as a transparent pixmap of `size` logical pixels.
QPixmap render_svg(const QString& svg, int size, qreal dpr) {
  // The pixmap has size·dpr physical pixels but reports size logical ones, so 16 at dpr 2 is 32×32
  // and still paints as 16×16.
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QSvgRenderer renderer(svg.toUtf8());
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  renderer.render(&p, QRectF(0, 0, size, size));
  return pm;
}

qreal app_dpr() { return qApp ? qApp->devicePixelRatio() : 1.0; }

// Takes only the first byte of APP_NAME as the initial.
QString initial() { return QString::fromUtf8(APP_NAME.data(), 1); }

// The product's initial centred in `box` in the logo face.
void draw_initial(QPainter& p, const QRectF& box, QFont font, const QColor& colour) {
  p.setFont(font);
  p.setPen(colour);
  p.drawText(box, Qt::AlignCenter, initial());
}

}  // namespace

QIcon make_glyph_icon(const QString& kind, const QString& color, int size) {
  const QString svg = glyph_svg(kind, color, size);
  if (svg.isEmpty()) return {};
  QIcon icon;
  // Adding a 1x and a 2x pixmap lets QIcon pick the sharper one on high-density screens.
  for (qreal dpr : {1.0, 2.0}) icon.addPixmap(render_svg(svg, size, dpr));
  return icon;
}

QPixmap make_logo_pixmap(const QString& accent, int size, qreal dpr) {
  // Zero or a negative ratio means the application's current ratio, or 1 when no application
  // exists.
  if (dpr <= 0) dpr = app_dpr();
  const QString tile =
      QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" viewBox=\"0 0 %1 %1\">"
                     "<rect x=\"0\" y=\"0\" width=\"%1\" height=\"%1\" rx=\"6\" ry=\"6\" fill=\"%2\"/></svg>")
          .arg(size)
          .arg(accent);
  QPixmap pm = render_svg(tile, size, dpr);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QFont font(QStringLiteral("Syne"));
  // The letter is 0.66 of the tile in pixels, rounded down and at least 1: a 24-pixel tile gets a
  // 15-pixel letter.
  font.setPixelSize(std::max(1, static_cast<int>(std::floor(0.66 * size))));
  font.setWeight(QFont::Black);
  draw_initial(p, QRectF(0, 0, size, size), font, QColor(accent_fg_for(accent)));
  return pm;
}

QIcon make_app_icon(const QString&) {
  constexpr int SIZE = 64;
  const QString tile = QStringLiteral(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\" viewBox=\"0 0 64 64\">"
      "<rect x=\"2\" y=\"2\" width=\"60\" height=\"60\" rx=\"14\" ry=\"14\" fill=\"#0a0a0b\"/></svg>");
  QIcon icon;
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pm = render_svg(tile, SIZE, dpr);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QStringLiteral("Syne"));
    font.setPointSize(34);
    font.setBold(true);
    draw_initial(p, QRectF(0, 0, SIZE, SIZE), font, QColor(QStringLiteral("#ffffff")));
    // Painting is ended before the pixmap is added to the icon, so the icon receives the finished
    // image with the letter.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace quorvel::window
