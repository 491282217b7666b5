#pragma once
// The window's look: the one application style sheet, built from the accent
// colour. Widgets get their look only from their object names and dynamic
// properties, which the sheet addresses; painted widgets and icons are in
// icons.h and controls.h.

#include <QString>

class QWidget;

namespace quorvel::window {

// The application style sheet for an accent (`accent`, "#rrggbb"), the text
// colour on it (`accent_fg`), and its soft and stronger fills
// ("rgba(r,g,b,0.14)" and "rgba(r,g,b,0.25)").
QString build_qss(const QString& accent, const QString& accent_fg, const QString& accent_dim,
                  const QString& accent_b25);

// The four values build_qss takes, derived from one accent colour.
struct AccentColours {
  QString accent, fg, dim, b25;
};
AccentColours accent_colours(const QString& accent);

// Applies the sheet again to one widget after one of its dynamic properties
// ("on", "active", "err", …) changed; without it the old look stays.
void _repolish(QWidget* widget);

}  // namespace quorvel::window
