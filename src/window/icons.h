#pragma once
// The window's drawn images: the title-bar glyphs, the logo tile and the
// application icon. Shapes are drawn as vector images, so they are sharp at
// any device pixel ratio; each result carries pixmaps for ratios 1 and 2 (or
// the ratio asked for).

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace quorvel::window {

// A one-colour glyph of kind "cloud", "globe", "gear" or "memory" on a
// transparent `size`-pixel square; any other kind gives an empty icon.
QIcon make_glyph_icon(const QString& kind, const QString& color, int size = 18);

// The logo tile: a rounded square in the accent holding the product's
// initial in the text colour for that accent. `dpr` 0 means the
// application's device pixel ratio.
QPixmap make_logo_pixmap(const QString& accent, int size = 28, qreal dpr = 0);

// The window and task-bar icon, 64 pixels; the same whatever the accent
// (the accent is accepted so all image makers are called alike).
QIcon make_app_icon(const QString& accent = {});

}  // namespace quorvel::window
