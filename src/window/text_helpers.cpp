/*
 * Stateless conversions shared by the window's widgets. render_inline escapes plain text and turns
 * its links and breaks into bubble HTML. split_think takes a leading think block off a reply, and
 * plain_text joins the two parts again for copying.
 */
#include "window/text_helpers.h"

#include <QRegularExpression>

#include <algorithm>

#include "window/palette.h"

namespace quorvel::window {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

constexpr int WRAP_RUN = 30;  // visible characters before a wrap opportunity

}  // namespace

std::array<int, 3> hex_to_rgb(const QString& hex) {
  QString h = hex;
  while (h.startsWith(u'#')) h.remove(0, 1);
  if (h.size() == 3) {
    const QChar d[] = {h[0], h[0], h[1], h[1], h[2], h[2]};
    h = QString(d, 6);
  }
  bool ok = false;
  // A '0x' prefix or sign is no colour, though toULongLong would take them.
  const bool digits_only = !h.isEmpty() && std::all_of(h.begin(), h.end(), [](QChar c) {
    return (c >= u'0' && c <= u'9') || (c.toLower() >= u'a' && c.toLower() <= u'f');
  });
  // right(16) keeps at most 16 digits, so the value fits 64 bits. Only the low 24 bits are used:
  // "12345678" gives 0x34, 0x56, 0x78, and "#abc" gives 170, 187, 204.
  unsigned long long n = digits_only ? h.right(16).toULongLong(&ok, 16) : 0;
  if (!ok) n = 0xFFFFFF;
  return {static_cast<int>((n >> 16) & 255), static_cast<int>((n >> 8) & 255), static_cast<int>(n & 255)};
}

QString accent_fg_for(const QString& hex) {
  const auto [r, g, b] = hex_to_rgb(hex);
  // The weights apply to the raw 0-255 channels. Pure red scores 0.2126 and gets white text; white
  // scores 1.0 and gets BG0.
  const double luminance = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
  return luminance > 0.5 ? qs(BG0) : QStringLiteral("#ffffff");
}

QString basename(const QString& p) {
  const auto slash = p.lastIndexOf(u'/');
  return slash < 0 ? p : p.mid(slash + 1);
}

std::optional<QString> quant_of(const QString& name) {
  static const QRegularExpression tag(
      QStringLiteral("(?<![\\p{L}\\p{N}_])"
                     "(IQ[1-4]_[\\p{L}\\p{N}]+|Q[2-8]_K_[SML]|Q[2-8]_K|Q[2-8]_[01]|Q[2-8]|BF16|F16|F32)"
                     "(?![\\p{L}\\p{N}_])"),
      QRegularExpression::UseUnicodePropertiesOption);
  std::optional<QString> last;
  // Upper-casing first lets "model.q4_k_m.gguf" match as "Q4_K_M". Each match overwrites last, so
  // the final tag in the name is returned.
  auto it = tag.globalMatch(name.toUpper());
  while (it.hasNext()) last = it.next().captured(1);
  return last;
}

std::optional<QString> quant_caution(const QString& quant, double size_gb) {
  static const std::array<QString, 5> low{"Q2", "Q3", "IQ1", "IQ2", "IQ3"};
  // These are plain prefixes: "Q3" covers "Q3_K_M", but "IQ2" needs its own entry because it does
  // not start with "Q2". A size of zero or less gives no warning.
  const bool is_low = std::any_of(low.begin(), low.end(), [&](const QString& p) { return quant.startsWith(p); });
  if (is_low && size_gb > 0 && size_gb < 12) return QStringLiteral("Very low quant for this size — Q4_K_M is sharper");
  return std::nullopt;
}

QString category_of(const QString& name) {
  const auto slash = name.indexOf(u'/');
  if (slash >= 0) return name.left(slash);
  const QString n = name.toLower();
  // Oddball fragments are checked before any family, so such a name goes to Miscellaneous even
  // when it also contains a family's name.
  for (auto odd : _ODDBALLS)
    if (n.contains(qs(odd))) return qs(CAT_MISC);
  struct Rule {
    // A rule with fewer than three fragments is padded with null pointers, which the loop below
    // skips.
    std::array<const char*, 3> fragments;
    const char* family;
  };
  // The first match wins, so "llama-2" must come before "llama": "codellama-2-7b" lands in Llama2,
  // and "llama-3-8b" in Llama.
  static const Rule rules[] = {
      {{"qwen"}, "Qwen"},     {{"gemma"}, "Gemma"},       {{"llama-2", "llama2"}, "Llama2"},
      {{"llama"}, "Llama"},   {{"mistral", "mixtral", "nemo"}, "Mistral"},
      {{"danube"}, "Danube"}, {{"deepseek"}, "DeepSeek"}, {{"phi"}, "Phi"},
  };
  for (const auto& rule : rules)
    for (const char* fragment : rule.fragments)
      if (fragment && n.contains(QLatin1String(fragment))) return QString::fromLatin1(rule.family);
  return qs(CAT_MISC);
}

CatSortKey cat_sort_key(const QString& cat) {
  const auto known = std::find_if(CAT_ORDER.begin(), CAT_ORDER.end(), [&](auto c) { return qs(c) == cat; });
  if (known != CAT_ORDER.end()) return {0, static_cast<int>(known - CAT_ORDER.begin()), QString()};
  if (cat == qs(CAT_MISC)) return {2, 0, QString()};
  // Tuples compare left to right. Known families (0, position) come first, others (1, 0, name)
  // follow by case-sensitive name, and Miscellaneous (2) comes last.
  return {1, 0, cat};
}

QString render_inline(const QString& text) {
  QString s = text;
  // '&' is escaped first, so the entities added for '<' and '>' are not escaped again.
  s.replace(u'&', QStringLiteral("&amp;")).replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));

  static const QRegularExpression md_link(QStringLiteral("\\[([^\\]]+)\\]\\((https?://[^\\s)]+)\\)"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  s.replace(md_link, QStringLiteral("<a href=\"\\2\">\\1</a>"));

  // A bare address must follow the start, whitespace or '('. One already inside href="..." or in
  // an anchor's text after '>' is therefore not linked twice.
  static const QRegularExpression bare(QStringLiteral("(^|[\\s(])(https?://[^\\s<)]+)"),
                                       QRegularExpression::UseUnicodePropertiesOption);
  s.replace(bare, QStringLiteral("\\1<a href=\"\\2\">\\2</a>"));

  s.replace(QStringLiteral("\n"), QStringLiteral("<br>"));

  // Wrap opportunities go only into visible text: every '<' left in `s` now
  // opens one of our own tags, since the text's own were escaped above.
  QString out;
  out.reserve(s.size() + s.size() / WRAP_RUN);
  bool in_tag = false;
  int run = 0;
  for (qsizetype i = 0; i < s.size(); ++i) {
    const QChar c = s[i];
    out.append(c);
    if (in_tag) {
      if (c == u'>') in_tag = false;
      continue;
    }
    if (c == u'<') {
      in_tag = true;
      run = 0;
      continue;
    }
    if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
      out.append(s[++i]);  // one character, counted once
    } else if (c.isSpace() || c == u'>' || c == u'&' || c == u';') {
      run = 0;
      continue;
    }
    // Example: a 70-character word gets a zero-width space after its 30th and its 60th character.
    if (++run == WRAP_RUN) {
      out.append(QChar(0x200B));
      run = 0;
    }
  }
  return out;
}

ThinkSplit split_think(const QString& raw) {
  constexpr auto opts = QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption |
                        QRegularExpression::UseUnicodePropertiesOption;
  // The lazy (.*?) ends the block at the first </think>: "<think>plan</think>\n\nHi" gives
  // reasoning "plan" and answer "Hi". "<think>still" matches only the open form below.
  static const QRegularExpression closed(QStringLiteral("\\A\\s*<think>(.*?)</think>\\s*(.*)\\z"), opts);
  static const QRegularExpression open(QStringLiteral("\\A\\s*<think>(.*)\\z"), opts);
  if (auto m = closed.match(raw); m.hasMatch()) return {m.captured(1).trimmed(), m.captured(2), false};
  if (auto m = open.match(raw); m.hasMatch()) return {m.captured(1).trimmed(), QString(), true};
  return {std::nullopt, raw, false};
}

QString plain_text(const QString& raw) {
  const ThinkSplit split = split_think(raw);
  // "<think></think>Hi" has empty reasoning and copies as just "Hi".
  if (split.reasoning && !split.reasoning->isEmpty()) return *split.reasoning + QStringLiteral("\n\n") + split.answer;
  return split.answer;
}

}  // namespace quorvel::window
