/*
 * Builds the application's style sheet from one template in two passes. The palette names in
 * braces are filled once and cached, then each build_qss call fills the four accent places in a
 * copy. accent_colours derives those four values from a single accent, and _repolish makes Qt
 * apply the rules again to a widget whose dynamic property changed. The rules select widgets by
 * object name (#sidebar, #modelCard, #sendBtn) and by dynamic properties such as [active="true"],
 * [stop="true"] or [err="true"]. A widget therefore gets its look only while its object name
 * matches a selector.
 */
#include "window/theme.h"

#include <QStyle>
#include <QWidget>

#include "window/palette.h"
#include "window/text_helpers.h"

namespace quorvel::window {

namespace {

// The dialog card alone paints the dialog's background, so its rounded
// corners are not covered by the square header and body inside it.
//
// The sheet: palette names in {BRACES} are fixed at build time of the
// text; the @ACC@, @FG@, @DIM@ and @B25@ places follow the accent.
constexpr const char* TEMPLATE = R"QSS(
* { outline: none; }
QWidget { background: {BG0}; color: {TEXT0}; font-family: 'JetBrains Mono','Cascadia Code','Cascadia Mono','Consolas',monospace; font-size: 13px; }
QLabel { background: transparent; }
QWidget#root, QWidget#chatArea, QScrollArea#messagesView, QWidget#messagesInner { background: {BG0}; border: none; }
QWidget#sidebar, QWidget#sidebarSection, QScrollArea#modelList, QScrollArea#chatsList, QWidget#modelListInner,
QWidget#chatsInner, QWidget#newChatWrap, QWidget#modelsBody { background: {BG1}; border: none; }
QWidget#sidebar { border-right: 1px solid {BORDER}; }

QWidget#titlebar { background: {BG1}; border-bottom: 1px solid {BORDER}; }
QLabel#appName { font-family: 'Space Grotesk','Segoe UI',sans-serif; font-weight: 700; font-size: 15px; }
QWidget#statusPill { background: {BG2}; border: 1px solid {BORDER}; border-radius: 13px; }
QLabel#statusText { color: {TEXT1}; font-size: 11px; }
QPushButton#iconBtn { background: {BG2}; border: 1px solid {BORDER}; border-radius: 7px; }
QPushButton#iconBtn:hover, QPushButton#iconBtn[on="true"] { background: {BG3}; border-color: {BORDER_HI}; }
QToolButton#captionBtn { background: transparent; border: none; }

QPushButton#jumpBottomBtn { background: {BG3}; border: 1px solid {BORDER_HI}; border-radius: 17px; color: {TEXT0}; font-size: 16px; font-weight: bold; }
QPushButton#jumpBottomBtn:hover { background: #26262c; border-color: #4a4a54; }
QWidget#turnActions { background: transparent; }
QPushButton#turnBtn { background: transparent; border: 1px solid {BORDER}; border-radius: 8px; color: #b8b8c0; font-size: 12px; padding: 4px 12px; }
QPushButton#turnBtn:hover { background: {BG3}; border-color: {BORDER_HI}; color: {TEXT0}; }

QLabel#sidebarLabel { font-family: 'Space Grotesk','Segoe UI',sans-serif; font-weight: 600; font-size: 9px; color: {TEXT2}; letter-spacing: 2px; }
QWidget#modelsHeader, QWidget#catHeader { background: {BG2}; border: 1px solid {BORDER}; border-radius: 6px; }
QWidget#modelsHeader:hover, QWidget#catHeader:hover { background: {BG3}; }
QWidget#catHeader[hasloaded="true"] { border-color: rgba(61,220,132,0.45); }
QLabel#modelsName { font-family: 'Space Grotesk','Segoe UI',sans-serif; font-weight: 700; font-size: 13px; letter-spacing: 0.5px; }
QLabel#catName { font-family: 'Space Grotesk','Segoe UI',sans-serif; font-weight: 600; font-size: 12px; }
QLabel#catCaret { color: {TEXT2}; font-size: 10px; }
QLabel#modelsCount, QLabel#catCount { font-size: 10px; font-weight: 600; color: {TEXT1}; background: {BG3}; border-radius: 9px; padding: 0px 7px; }

QLineEdit, QLineEdit#modelFilter, QLineEdit#settingsInput { background: {BG2}; border: 1px solid {BORDER}; border-radius: 6px; color: {TEXT0}; font-size: 12px; padding: 7px 9px; selection-background-color: @DIM@; }
QLineEdit:focus { border-color: @ACC@; }
QPlainTextEdit#promptInput, QTextEdit#promptInput { background: {BG2}; border: 1px solid {BORDER}; border-radius: 8px; padding: 8px 14px; font-family: 'Outfit','Segoe UI',sans-serif; font-size: 15px; selection-background-color: @DIM@; }
QPlainTextEdit#promptInput:focus, QTextEdit#promptInput:focus { border-color: @ACC@; }

QWidget#modelCard { background: {BG2}; border: 1px solid {BORDER}; border-radius: 8px; margin-left: 8px; }
QWidget#modelCard[active="true"] { border-color: @ACC@; background: @DIM@; }
QWidget#modelCard[unsupported="true"] { border-color: #46292c; }
QLabel#modelName { font-size: 12px; font-weight: 500; }
QLabel#modelMeta { font-size: 10px; color: {TEXT2}; }
QLabel#modelCaution { font-size: 10px; color: #d6a341; }
QLabel#modelUnsupported { font-size: 10px; color: #e06c6c; }
QLabel#modelBadge { font-size: 9px; color: {GREEN}; }
QLabel#modelBadge[loaded="false"] { color: {TEXT2}; }
QLabel#modelBadge[verdict="unsupported"] { color: #e06c6c; }

QPushButton#newChatBtn { background: transparent; border: 1px solid {BORDER_HI}; border-radius: 6px; color: {TEXT1}; font-size: 10px; letter-spacing: 1px; padding: 7px; }
QPushButton#newChatBtn:hover { background: {BG3}; color: {TEXT0}; }
QWidget#chatItem { background: {BG2}; border: 1px solid {BORDER}; border-radius: 6px; }
QWidget#chatItem:hover { background: {BG3}; }
QWidget#chatItem[active="true"] { background: @DIM@; border-color: @ACC@; }
QLabel#chatTitle { font-size: 11px; color: {TEXT0}; }
QWidget#pinDot, QLabel#pinDot { background: @ACC@; border-radius: 3px; }
QLabel#chatGenMark { font-size: 8px; color: @ACC@; }
QPushButton#chatDel { background: transparent; border: none; color: {TEXT2}; font-size: 15px; border-radius: 4px; }
QPushButton#chatDel:hover { background: #2e0d0d; color: {RED}; }
QLabel#chatsEmpty { font-size: 10px; color: {TEXT2}; }

QLabel#msgRole { font-size: 9px; letter-spacing: 1px; color: {TEXT2}; }
QWidget#bubbleUser, QFrame#bubbleUser { background: @DIM@; border: 1px solid @B25@; border-radius: 10px; }
QWidget#bubbleAssistant, QFrame#bubbleAssistant { background: {BG2}; border: 1px solid {BORDER}; border-radius: 10px; }
QLabel#msgText, QTextBrowser#msgText { color: {TEXT0}; font-family: 'Outfit','Segoe UI',sans-serif; font-size: 15px; }
QTextBrowser#msgText { background: transparent; border: none; }
QPushButton#msgCopy { background: transparent; border: none; color: {TEXT2}; font-size: 9px; letter-spacing: 1px; padding: 1px 4px; }
QPushButton#msgCopy:hover { color: {TEXT0}; }
QLabel#emptyLogo { font-family: 'Syne','Segoe UI',sans-serif; font-weight: 800; font-size: 52px; color: #2e2e36; }
QLabel#emptySub { font-size: 11px; letter-spacing: 2px; color: {TEXT2}; }
QPushButton#thinkHeader { background: transparent; border: none; color: {TEXT2}; font-family: 'Space Grotesk','Segoe UI',sans-serif; font-size: 11px; text-align: left; }
QPushButton#thinkHeader:hover { color: {TEXT1}; }
QScrollArea#thinkScroll { background: transparent; border: none; }
QLabel#thinkBody, QTextBrowser#thinkBody { background: {BG2}; border-left: 2px solid {BORDER_HI}; border-top-right-radius: 6px; border-bottom-right-radius: 6px; padding: 8px 11px; color: {TEXT1}; font-size: 12px; }

QWidget#statsBar { background: {BG1}; border-top: 1px solid {BORDER}; }
QLabel#stat { font-size: 10px; color: {TEXT2}; }
QPushButton#chatStyleBtn { font-size: 10px; color: {TEXT2}; background: transparent; border: 1px solid transparent; border-radius: 5px; padding: 2px 8px; text-align: left; }
QPushButton#chatStyleBtn:hover { color: {TEXT1}; border-color: {BORDER}; }
QPushButton#chatStyleBtn[custom="true"] { color: @ACC@; border-color: @ACC@; }
QWidget#inputBar { background: {BG1}; border-top: 1px solid {BORDER}; }
QWidget#inputGrip { background: transparent; }
QLabel#inputHint { font-size: 10px; color: {TEXT2}; }
QPushButton#sendBtn { background: @ACC@; color: @FG@; border: none; border-radius: 8px; font-size: 17px; }
QPushButton#sendBtn[stop="true"] { background: {RED}; color: #ffffff; }

QDialog { background: {BG1}; }
QDialog#overlayDialog { background: transparent; }
QFrame#overlayCard { background: {BG1}; border: 1px solid {BORDER}; border-radius: 12px; }
QWidget#overlayHead { background: transparent; border: none; border-bottom: 1px solid {BORDER}; border-top-left-radius: 12px; border-top-right-radius: 12px; }
QLabel#overlayTitle { font-family: 'Space Grotesk','Segoe UI',sans-serif; font-weight: 700; font-size: 15px; }
QPushButton#overlayClose { background: {BG2}; border: 1px solid {BORDER}; border-radius: 7px; color: {TEXT1}; font-size: 12px; }
QPushButton#overlayClose:hover { color: @ACC@; border-color: {BORDER_HI}; background: {BG3}; }
QScrollArea#overlayScroll, QScrollArea#overlayScroll > QWidget#qt_scrollarea_viewport { background: transparent; border: none; }
QWidget#overlayBody { background: transparent; border: none; }

QLabel#confirmMsg { color: #c8c8d0; font-family: 'Outfit','Segoe UI',sans-serif; font-size: 13px; }
QPushButton#confirmCancel { background: {BG2}; border: 1px solid {BORDER}; border-radius: 7px; color: #c8c8d0; font-size: 12px; padding: 8px 16px; }
QPushButton#confirmDanger { background: {RED}; border: none; border-radius: 7px; color: #1a0a0a; font-weight: 600; font-size: 12px; padding: 8px 18px; }
QPushButton#confirmDanger:hover { background: #ff7575; }
QPushButton#confirmOk { background: @ACC@; border: none; border-radius: 7px; color: @FG@; font-weight: 600; font-size: 12px; padding: 8px 18px; }

QWidget#settingsSection { background: {BG2}; border: 1px solid {BORDER}; border-radius: 10px; }
QLabel#settingsSectionLabel { font-family: 'Space Grotesk','Segoe UI',sans-serif; font-weight: 600; font-size: 9px; color: {TEXT2}; letter-spacing: 2px; }
QLabel#settingsHint, QLabel#sysInfo { font-size: 11px; color: {TEXT1}; }
QLabel#aboutTitle { font-size: 15px; font-weight: 600; }
QLabel#paramLabel { font-size: 10px; color: {TEXT1}; letter-spacing: 1px; }
QLabel#paramVal { font-size: 10px; color: @ACC@; font-weight: 500; }
QLabel#settingsStatus { font-size: 11px; color: {TEXT2}; }
QLabel#toggleLabel { font-size: 13px; color: {TEXT0}; font-weight: 500; }
QPushButton#settingsBtn { background: @DIM@; color: @ACC@; border: 1px solid @ACC@; border-radius: 6px; padding: 4px 11px; font-size: 11px; }
QPushButton#settingsBtn:hover { background: @ACC@; color: @FG@; }
QPushButton#settingsBtn[ghost="true"] { background: transparent; border-color: {BORDER_HI}; color: {TEXT1}; }
QPushButton#settingsBtn[ghost="true"]:hover { background: {BG3}; color: {TEXT0}; }
QPushButton#swatchPicker { background: {BG2}; border: 1px dashed {BORDER_HI}; border-radius: 6px; color: {TEXT1}; font-size: 14px; }
QPushButton#swatchPicker:hover { border-color: @ACC@; color: @ACC@; }
QPushButton#choiceBtn { background: transparent; color: {TEXT1}; border: 1px solid {BORDER}; border-radius: 6px; padding: 4px 11px; font-size: 11px; }
QPushButton#choiceBtn:hover { color: {TEXT0}; border-color: {BORDER_HI}; }
QPushButton#choiceBtn:checked { background: @DIM@; color: @ACC@; border-color: @ACC@; font-weight: 600; }
QPushButton#choiceBtn:checked:hover { background: @B25@; }
QPushButton#primaryBtn { background: @ACC@; color: @FG@; border: 1px solid @ACC@; border-radius: 6px; padding: 7px 20px; font-size: 12px; font-weight: 600; }
QPushButton#primaryBtn:hover { background: @B25@; color: {TEXT0}; }
QLabel#welcomeLead { font-size: 13px; color: {TEXT0}; }
QLabel#welcomeClass { font-size: 11px; color: {TEXT0}; }
QLabel#welcomeClass[fits="false"] { color: {TEXT2}; }
QWidget#providerCard { background: {BG2}; border: 1px solid {BORDER}; border-radius: 8px; }
QWidget#providerCard[selected="true"] { border-color: @ACC@; background: @DIM@; }
QLabel#providerName { font-family: 'Space Grotesk','Segoe UI',sans-serif; font-weight: 600; font-size: 13px; }
QLabel#providerRadio { color: @ACC@; font-size: 14px; }
QLabel#providerBadge { font-size: 10px; color: {TEXT1}; background: {BG3}; border: 1px solid {BORDER}; border-radius: 10px; padding: 2px 8px; }
QLabel#providerBadge[free="true"] { color: {GREEN}; border-color: {GREEN}; }
QLabel#providerBlurb { font-size: 11px; color: {TEXT1}; }
QLabel#providerSignup { font-size: 11px; color: @ACC@; }

QLabel#toast { background: #141416; color: #f2f2f2; border: 1px solid @ACC@; border-radius: 10px; padding: 11px 15px; font-size: 13px; }
QLabel#toast[err="true"] { border-color: rgba(220,90,90,0.75); }

QSlider::groove:horizontal { height: 2px; background: {BORDER}; border-radius: 1px; }
QSlider::sub-page:horizontal { background: @ACC@; border-radius: 1px; }
QSlider::handle:horizontal { width: 11px; height: 11px; margin: -6px 0; border-radius: 7px; background: @ACC@; border: 2px solid {BG1}; }
QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }
QScrollBar::handle:vertical { background: {BORDER}; border-radius: 4px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: {BORDER_HI}; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; background: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
QMenu { background: {BG1}; border: 1px solid {BORDER_HI}; border-radius: 8px; color: {TEXT1}; padding: 4px; }
QMenu::item { padding: 7px 14px; border-radius: 5px; }
QMenu::item:selected { background: {BG3}; color: {TEXT0}; }
QSplitter::handle { background: {BORDER}; }
QToolTip { background: {BG3}; color: {TEXT0}; border: 1px solid {BORDER_HI}; }
)QSS";

// Builds a QString from a palette constant using its explicit length, so it does not depend on a
// terminating zero.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The template with the palette filled in, made once.
const QString& palette_template() {
  // A function-local static is initialised once, on the first call, and C++ makes that
  // initialisation thread-safe. Every later call returns the same text without scanning the
  // template again.
  static const QString text = [] {
    // The template's QWidget rule gives every widget the base background, text colour and font
    // list. QLabel's transparent rule and the object-name rules override it because they are more
    // specific, so labels show their parent's fill and named panels get their own shade.
    QString t = QString::fromUtf8(TEMPLATE);
    // Each pair maps a literal placeholder to a palette constant. The closing brace keeps
    // "{BORDER}" from matching inside "{BORDER_HI}", so the order of the list does not change the
    // result. A braced name with no entry here stays in the sheet as literal text.
    const std::pair<const char*, std::string_view> names[] = {
        {"{BG0}", BG0},     {"{BG1}", BG1},     {"{BG2}", BG2},     {"{BG3}", BG3},         {"{BORDER_HI}", BORDER_HI},
        {"{BORDER}", BORDER}, {"{TEXT0}", TEXT0}, {"{TEXT1}", TEXT1}, {"{TEXT2}", TEXT2}, {"{GREEN}", GREEN},
        {"{RED}", RED},     {"{AMBER}", AMBER},
    };
    // QString::replace substitutes every occurrence, so a colour used in many rules is set once
    // here.
    for (const auto& [name, colour] : names) t.replace(QLatin1String(name), qs(colour));
    return t;
  }();
  // The reference stays valid for the rest of the program, because it refers to the static.
  return text;
}

}  // namespace

// The four arguments go into the sheet as given, with no check here. @ACC@ colours focus borders,
// active items, slider parts and filled buttons, and @FG@ is the text on those fills (send,
// confirm, primary and hovered settings buttons). @DIM@ is the faint fill of selections, active
// cards and user bubbles. @B25@ is the stronger tint for user-bubble borders and a few hovers.
QString build_qss(const QString& accent, const QString& accent_fg, const QString& accent_dim,
                  const QString& accent_b25) {
  // A copy of the cached text: QString shares the data until the first replace writes to it, so
  // the cache itself never changes.
  QString sheet = palette_template();
  // This makes four full passes over the sheet, one per place, and each value replaces every
  // occurrence of its place.
  sheet.replace(QLatin1String("@ACC@"), accent);
  sheet.replace(QLatin1String("@FG@"), accent_fg);
  sheet.replace(QLatin1String("@DIM@"), accent_dim);
  sheet.replace(QLatin1String("@B25@"), accent_b25);
  // Example: build_qss("#ff0000", "#ffffff", "rgba(255,0,0,0.14)", "rgba(255,0,0,0.25)") gives a
  // red send button with white text, and user bubbles with a 14 % red fill and a 25 % red border.
  return sheet;
}

// The accent is passed on unchanged, while the other three values come from its parsed channels.
// Text that hex_to_rgb cannot read therefore stays as the accent, while its foreground, fill and
// tint are derived from white.
AccentColours accent_colours(const QString& accent) {
  // Example: "#ff0000" gives 255, 0, 0. Its luminance of 0.2126 is below 0.5, so the foreground is
  // "#ffffff".
  const auto [r, g, b] = hex_to_rgb(accent);
  // Each arg call fills the lowest-numbered marker left, so the chain yields "255,0,0". The
  // numbers contain no '%' that a later call could mistake for a marker.
  const QString rgb = QStringLiteral("%1,%2,%3").arg(r).arg(g).arg(b);
  // The same channels at 14 % and 25 % opacity give the dim fill and the stronger tint.
  return {accent, accent_fg_for(accent), QStringLiteral("rgba(%1,0.14)").arg(rgb),
          QStringLiteral("rgba(%1,0.25)").arg(rgb)};
}

// Qt does not match property selectors again when a dynamic property changes. After
// setProperty("active", true) or similar, the widget must be unpolished and polished to pick up
// the matching rule.
void _repolish(QWidget* widget) {
  // A null widget is ignored, so callers need not check first.
  if (!widget) return;
  widget->style()->unpolish(widget);
  widget->style()->polish(widget);
  // update schedules a repaint, so the new look shows without waiting for another event.
  widget->update();
}

}  // namespace quorvel::window
